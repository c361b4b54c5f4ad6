#pragma once
// The start-up steps that come before the window: the hand-off arguments, the data folder's move
// from its earlier name, the log and its first lines, and building the application state.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.hpp"

namespace vm {

struct StartupConfig {
  std::string shop_url;       // the shop origin
  std::string extra_ca_file;  // one more trusted CA file (demo and tests only), or empty
  // "ADDRESS:PORT" the download client connects to for the allowed download host, keeping its
  // name for TLS and the Host header (the test harness only); empty: the name's own address.
  std::string download_host_address;
};

// The configuration built into this program.
StartupConfig built_in_config();

// The route of the download host's connections to `download_host_address`, in the HTTP client's
// connect-to form; none when it is empty.
std::vector<std::string> download_host_routes(const StartupConfig& config);

// Moves "Velmora/RezuZizeved" to "Velmora/Manager" when only the old one exists. None when no
// move was due; otherwise the outcome of the rename.
std::optional<std::expected<void, std::string>> move_legacy_data_dir();

// Steps 1 to 4: hands the arguments to the migration switch reader, moves the data folder when
// due, opens "manager.log" and writes the first lines of the start.
void begin_startup(const std::vector<std::string>& args);

// Step 6: the application state, with the session kept on disk and the three copied settings;
// first, any zip placement an earlier run left unfinished is completed or undone.
std::unique_ptr<AppState> build_startup_state(const StartupConfig& config);

}  // namespace vm
