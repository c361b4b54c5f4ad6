/*
 * Builds the single AppState from the startup inputs and one read of the settings, filling the
 * guarded fields through update() calls.
 */
#include "lib/app_state.hpp"

#include "base/settings.hpp"

namespace vm {

std::unique_ptr<AppState> build_app_state(AppStateInputs inputs) {
  auto state = std::make_unique<AppState>();
  state->shop_url = std::move(inputs.shop_url);
  state->http_client = std::move(inputs.http_client);
  state->download_client = std::move(inputs.download_client);
  state->current_session.update([&](auto& s) { s = std::move(inputs.session); });
  // The settings are loaded once here; later setting changes do not reach these copies.
  const Settings settings = load_settings();
  const bool auto_update = auto_update_enabled(settings);
  const bool close_to_tray = close_to_tray_enabled(settings);
  const bool reporting = reporting_enabled(settings);
  state->apps.update([&](AppsState& a) { a = initial_apps_state(auto_update); });
  state->tray_on = close_to_tray;
  state->report.update([&](ReportState& r) { r.enabled = reporting; });
  return state;
}

}  // namespace vm
