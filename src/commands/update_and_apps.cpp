// Commands of the companion apps and the manager's own update.
#include "commands/dispatcher.hpp"
#include "install/apps_state.hpp"
#include "lib/app.hpp"
#include "update/update_state.hpp"

namespace vm {
namespace {

// A copy of the manager's update state, taken under its mutex; changes nothing.
CommandResult update_state(App& app, const Args&) {
  return update_state_json(copy_update_state(app.state().self_update));
}

// A copy of the keeper's published state; changes nothing.
CommandResult apps_state(App& app, const Args&) {
  return apps_state_json(copy_apps_state(app.state().apps));
}

}  // namespace

std::vector<CommandEntry> update_and_apps_commands() {
  return {
      {"update_state", RunMode::InPlace, update_state},
      {"apps_state", RunMode::InPlace, apps_state},
  };
}

}  // namespace vm
