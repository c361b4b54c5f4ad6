#pragma once
// The user's settings in "settings.json". Never cached: every reader loads the file, every change
// is one load-modify-save under a process-wide lock, so two writers never lose each other's change.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace vm {

struct Settings {
  std::map<std::string, std::string> locations;  // simulator id -> folder
  std::optional<bool> auto_update;
  std::optional<bool> close_to_tray;
  std::optional<bool> reporting;
  std::optional<std::string> install_id;
  std::optional<bool> setup_done;
  std::optional<bool> minimise_to_tray;  // earlier name of close_to_tray; read, never written

  static Settings read(const json::Obj& o);
  bool operator==(const Settings&) const = default;
};

// The exact bytes `save_settings` writes.
std::string settings_text(const Settings& s);
// Parses settings bytes; an unreadable text gives all-absent settings.
Settings parse_settings(std::string_view text);

Settings load_settings();
std::expected<void, std::string> save_settings(const Settings& s);

// Load, change, save as one step under the settings lock. Every change of a key goes through here.
std::expected<void, std::string> modify_settings(const std::function<void(Settings&)>& change);

bool auto_update_enabled();
bool close_to_tray_enabled();
bool reporting_enabled();
bool setup_pending();

bool auto_update_enabled(const Settings& s);
bool close_to_tray_enabled(const Settings& s);
bool reporting_enabled(const Settings& s);
bool setup_pending(const Settings& s);

std::expected<void, std::string> save_close_to_tray(bool on);
std::expected<void, std::string> mark_setup_done();

}  // namespace vm
