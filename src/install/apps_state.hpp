#pragma once
// The app keeper's published state, sent to the window as "apps-state".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "base/json_read.hpp"

namespace vm {
class App;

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
  // When the last pass ended with a new list; none before, and again after a pass that found
  // nobody signed in (the seeding job fills only an unchecked list).
  std::optional<std::uint64_t> checked_at;
  bool busy = false;
  std::vector<AppEntry> apps;

  bool operator==(const AppsState&) const = default;
};

AppsState initial_apps_state(bool auto_update_enabled);

json::Json app_entry_json(const AppEntry& e);
json::Json apps_state_json(const AppsState& s);

// A copy of the keeper state (the list copied entry by entry), taken under its mutex. Every
// reader and every emitter works on such a copy.
AppsState copy_apps_state(const Guarded<AppsState>& apps);

// Sends "apps-state" with the JSON form of `s` to the window. Call it with a copy, after the
// mutex is released. A failure to send is dropped without a log.
void emit_apps_state(App& app, const AppsState& s);

}  // namespace vm
