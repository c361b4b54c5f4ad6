// Commands of the companion apps and the manager's own update.
#include "commands/dispatcher.hpp"
#include "lib/app.hpp"

namespace vm {
namespace {

CommandResult update_state(App& app, const Args&) {
  return update_state_json(app.state().self_update.copy());
}

CommandResult apps_state(App& app, const Args&) {
  return apps_state_json(app.state().apps.copy());
}

}  // namespace

std::vector<CommandEntry> update_and_apps_commands() {
  return {
      {"update_state", RunMode::InPlace, update_state},
      {"apps_state", RunMode::InPlace, apps_state},
  };
}

}  // namespace vm
