#pragma once
// The app keeper's published state, sent to the window as "apps-state".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_read.hpp"

namespace vm {

struct AppEntry {
  std::string slug;
  std::string name;
  std::optional<std::string> installed;
  std::optional<std::string> latest;
  std::optional<std::uint64_t> size;
  std::string status;
  std::optional<std::string> message;
  std::uint64_t at = 0;

  bool operator==(const AppEntry&) const = default;
};

struct AppsState {
  bool enabled = true;
  std::optional<std::uint64_t> checked_at;
  bool busy = false;
  std::vector<AppEntry> apps;

  bool operator==(const AppsState&) const = default;
};

AppsState initial_apps_state(bool auto_update_enabled);

json::Json app_entry_json(const AppEntry& e);
json::Json apps_state_json(const AppsState& s);

}  // namespace vm
