// Commands of the companion apps and the manager's own update.
#include "commands/dispatcher.hpp"
#include "install/apps_state.hpp"
#include "lib/app.hpp"
#include "update/update_commands.hpp"
#include "update/update_state.hpp"

namespace vm {
namespace {

// A copy of the manager's update state, taken under its mutex; changes nothing.
CommandResult update_state(App& app, const Args&) {
  return update_state_json(copy_update_state(app.state().self_update));
}

// Asks the update feed now, unless another update operation runs; never fails.
CommandResult update_check(App& app, const Args&) {
  return update_state_json(check_unless_busy(app));
}

// Checks and installs an offered update at once; success ends the program.
CommandResult update_install(App& app, const Args&) {
  auto done = install_update_now(app);
  if (!done) return std::unexpected(command_error("io", done.error()));
  return json::Json(nullptr);
}

// A copy of the keeper's published state; changes nothing.
CommandResult apps_state(App& app, const Args&) {
  return apps_state_json(copy_apps_state(app.state().apps));
}

}  // namespace

std::vector<CommandEntry> update_and_apps_commands() {
  return {
      {"update_state", RunMode::InPlace, update_state},
      {"update_check", RunMode::Task, update_check},
      {"update_install", RunMode::Task, update_install},
      {"apps_state", RunMode::InPlace, apps_state},
  };
}

}  // namespace vm
