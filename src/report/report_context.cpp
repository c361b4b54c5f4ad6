#include "report/report_context.hpp"

#include <memory>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "build_config.hpp"
#include "desktop/desktop_state.hpp"
#include "install/app_record.hpp"
#include "install/arp.hpp"
#include "install/feed_source.hpp"
#include "install/locations.hpp"
#include "install/registry.hpp"
#include "lib/app.hpp"
#include "shop/library.hpp"

namespace vm::report {
namespace {

constexpr std::string_view kLocationsTarget = "velmora_manager_lib::install::locations";
constexpr std::string_view kReportSims[] = {"msfs2024", "msfs2020", "xp12"};

// Brings each companion app's record in line with its Apps-and-features entry; a refused source
// is skipped and nothing is reported.
void reconcile_feed_apps(App& app, const FeedAppList& apps) {
  for (const auto& [slug, source] : apps) {
    if (!install::check_feed_source(source)) continue;
    install::reconcile_app_record(slug, install::read_app_uninstall_entry(app, source.app), source);
  }
}

}  // namespace

FeedAppList feed_apps_from_library(const AppState& state) {
  // The library is shared read-only: copying the pointer under the lock is copying the list.
  const std::shared_ptr<const shop::Library> library = state.library_cache.copy();
  return library ? install::feed_apps_of(*library) : FeedAppList();
}

std::string resolve_install_id() {
  const Settings settings = load_settings();
  if (settings.install_id && is_uuid_text(*settings.install_id)) return *settings.install_id;

  // Made under the settings lock, so two gatherings at the same moment agree on one id.
  std::string id;
  bool made = false;
  auto saved = modify_settings([&](Settings& s) {
    if (s.install_id && is_uuid_text(*s.install_id)) {
      id = *s.install_id;
      return;
    }
    id = new_install_id();
    made = true;
    s.install_id = id;
  });
  if (!saved && made) {
    log::warn(kLocationsTarget, "settings: the install id could not be saved: {}", saved.error());
  }
  return id;
}

ReportPayload build_report_context(App& app, std::string_view event,
                                   const std::optional<ReportProduct>& product,
                                   const FeedAppList& apps) {
  ReportPayload p;
  p.install_id = resolve_install_id();
  p.version = build::kVersion;
  p.event = std::string(event);
  p.os = read_os_info(app.registry());
  p.arch = "x86_64";
  for (std::string_view sim : kReportSims) {
    if (install::resolve_sim_folder(sim)) p.sims.emplace_back(sim);
  }
  // The companion apps first, so that the list below shows their reconciled records.
  reconcile_feed_apps(app, apps);
  for (const install::InstalledProduct& record : install::load_installed()) {
    p.products.push_back({record.slug, record.version, record.kind});
  }
  const Settings settings = load_settings();
  p.settings.auto_update = auto_update_enabled(settings);
  p.settings.close_to_tray = close_to_tray_enabled(settings);
  p.settings.start_with_windows = desktop::read_desktop_state(app).start_with_windows;
  p.product = product;
  return p;
}

ReportPayload report_context_job(App& app, std::string_view event,
                                 const std::optional<ReportProduct>& product,
                                 const FeedAppList& apps) {
  return build_report_context(app, event, product, apps);
}

ReportPayload report_preview_job(App& app, const FeedAppList& apps) {
  return build_report_context(app, "preview", std::nullopt, apps);
}

}  // namespace vm::report
