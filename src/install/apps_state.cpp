/*
 * Turns the app keeper's state into the JSON the window receives: each AppEntry becomes one
 * object, and `apps_state_json` nests those objects, in list order, under "apps" beside the flags.
 * `initial_apps_state` sets only `enabled`, so `checked_at` starts empty, `busy` false and the
 * list empty.
 */
#include "install/apps_state.hpp"

#include "lib/app.hpp"

namespace vm {
AppsState initial_apps_state(bool auto_update_enabled) {
  AppsState s;
  s.enabled = auto_update_enabled;
  return s;
}

json::Json app_entry_json(const AppEntry& e) {
  json::Json j = json::Json::object();
  j["slug"] = e.slug;
  j["name"] = e.name;
  j["installed"] = json::or_null(e.installed);
  j["latest"] = json::or_null(e.latest);
  j["size"] = json::or_null(e.size);
  j["status"] = e.status;
  j["message"] = json::or_null(e.message);
  j["at"] = e.at;
  return j;
}

json::Json apps_state_json(const AppsState& s) {
  json::Json apps = json::Json::array();
  for (const AppEntry& e : s.apps) apps.push_back(app_entry_json(e));
  json::Json j = json::Json::object();
  j["enabled"] = s.enabled;
  j["checked_at"] = json::or_null(s.checked_at);
  j["busy"] = s.busy;
  j["apps"] = std::move(apps);
  return j;
}

// The copy is taken through the guard, so callers can build JSON and emit without holding the
// lock.
AppsState copy_apps_state(const Guarded<AppsState>& apps) {
  return apps.copy();
}

// The result of `emit` is cast to void, so the caller learns nothing about a failed send.
void emit_apps_state(App& app, const AppsState& s) {
  (void)app.shell().emit("apps-state", apps_state_json(s));
}

}  // namespace vm
