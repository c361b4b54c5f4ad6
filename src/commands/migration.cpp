// Commands of the move from the old manager.
#include "commands/dispatcher.hpp"
#include "lib/app.hpp"
#include "migration/handoff.hpp"

namespace vm {
namespace {

CommandResult migration_request(App& app, const Args&) {
  migration_requested = true;
  if (auto sent = emit_migration_handoff(app); !sent) {
    return std::unexpected(command_error("migration", sent.error()));
  }
  return nullptr;
}

CommandResult migration_handoff_ready(App&, const Args&) {
  if (auto written = write_handoff_ready(); !written) {
    return std::unexpected(command_error("io", written.error()));
  }
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> migration_commands() {
  return {
      {"migration_handoff_ready", RunMode::InPlace, migration_handoff_ready},
      {"migration_request", RunMode::InPlace, migration_request},
  };
}

}  // namespace vm
