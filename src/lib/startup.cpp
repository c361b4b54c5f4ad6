/*
 * Runs the start-up steps that come before the window: it supplies the built-in configuration and
 * the download host's connect-to route, moves the legacy data folder once, opens the log, and
 * builds the application state with its two HTTP clients. begin_startup makes the folder move
 * before the log sink opens, so it keeps the move's outcome and logs it only afterwards.
 * build_startup_state ends the process with code 101 when the trust store or either client cannot
 * be created.
 */
#include "lib/startup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "build_config.hpp"
#include "install/fixed_values.hpp"
#include "install/placement.hpp"
#include "migration/handoff.hpp"

namespace vm {

StartupConfig built_in_config() {
  return {build::kShopOrigin, build::kExtraCaFile, build::kDownloadHostAddress};
}

std::vector<std::string> download_host_routes(const StartupConfig& config) {
  // An empty address means no route, so the download client resolves the host by its own name.
  if (config.download_host_address.empty()) return {};
  return {fmt::format("{}:443:{}", install::kAllowedDownloadHost, config.download_host_address)};
}

std::optional<std::expected<void, std::string>> move_legacy_data_dir() {
  namespace fs = std::filesystem;
  const fs::path old_dir = legacy_data_dir();
  const fs::path new_dir = data_dir();
  std::error_code ec;
  // An error while querying the old folder also counts as "not a directory", so no move is due.
  if (!fs::is_directory(old_dir, ec)) return std::nullopt;
  // Due only when the new folder cannot be queried (it does not exist).
  if (fs::symlink_status(new_dir, ec).type() != fs::file_type::not_found) return std::nullopt;
  // rename reports its failure through errno, which becomes the error text; nothing is copied, so
  // a failure leaves the old folder in place.
  if (::rename(old_dir.c_str(), new_dir.c_str()) != 0) {
    return std::unexpected(files::os_error_text(errno));
  }
  return std::expected<void, std::string>{};
}

void begin_startup(const std::vector<std::string>& args) {
  capture_migration_args(args);
  remember_process_args(args);
  // The move happens before the log opens, so its outcome is held here and written below.
  const auto moved = move_legacy_data_dir();
  log::sink().open(log_file_path());
  log::info(log::kLib,
            "DRX_LEGACY_MIGRATION_V1: account-confirmed migration available on explicit handoff");
  log::info(log::kLib, "Velmora Manager {} starting", build::kVersion);
  // There are three cases: nullopt (no move was due) logs nothing, a value logs success, and an
  // error logs a warning with its text.
  if (moved) {
    if (*moved) {
      log::info(log::kLib,
                "moved the Manager's folder from Velmora\\RezuZizeved to Velmora\\Manager");
    } else {
      log::warn(log::kLib,
                "could not move the Manager's folder from Velmora\\RezuZizeved to "
                "Velmora\\Manager, starting afresh: {}",
                moved->error());
    }
  }
}

std::unique_ptr<AppState> build_startup_state(const StartupConfig& config) {
  // A zip placement the last run did not live to finish is finished or undone before anything
  // reads what is installed.
  (void)install::finish_placements();
  AppStateInputs inputs;
  inputs.shop_url = config.shop_url;
  // Fatal: the start ends here with the facility's error text.
  auto fail = [](std::string_view what, const std::string& error) {
    // The failure goes out as "what: error", for example "download client: <text>", and the
    // process then ends without unwinding.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  };
  // Both clients share one store; the system's CA bundle is parsed while the window is built.
  auto trust = shop::TrustStore::load(config.extra_ca_file);
  if (!trust) fail("http client", trust.error());
  auto make_client = [&](std::string_view what, shop::ClientSettings settings) {
    // This overrides any trust store that the settings builder set.
    settings.trust_store = *trust;
    auto client = shop::HttpClient::create(std::move(settings));
    if (!client) fail(what, client.error());
    return std::move(*client);
  };
  inputs.http_client =
      make_client("http client", shop::shop_client_settings(config.shop_url, config.extra_ca_file));
  shop::ClientSettings download_settings = shop::download_client_settings(config.extra_ca_file);
  // These are the same routes that run hands to the updater, so both reach the download host at
  // the same address.
  download_settings.connect_to = download_host_routes(config);
  inputs.download_client = make_client("download client", std::move(download_settings));
  inputs.session = load_session();
  return build_app_state(std::move(inputs));
}

}  // namespace vm
