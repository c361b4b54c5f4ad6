/*
 * Routes each front-end call by exact name to a command body and answers its Reply. InPlace
 * entries run inside dispatch_command, while Task entries are spawned on the app runtime with the
 * call moved in. run_command turns a result, an ArgsRefused or any other exception into one of the
 * Reply's three forms. Reply's atomic flag lets only the first answer through.
 */
#include "commands/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "lib/app.hpp"

namespace vm {
namespace {

std::vector<CommandEntry> build_table() {
  std::vector<CommandEntry> table;
  // The area lists are joined in this order; since lookup takes the first match, a name listed
  // twice resolves to the earlier area.
  for (auto part :
       {core_commands(), desktop_commands(), shop_commands(), session_commands(),
        install_commands(), update_and_apps_commands(), migration_commands(), report_commands()}) {
    table.insert(table.end(), part.begin(), part.end());
  }
  return table;
}

// Reads the arguments, runs the body and answers; nothing thrown inside escapes.
void run_command(App& app, const CommandEntry& entry, const CommandCall& call) {
  try {
    Args args(entry.name, call.args);
    CommandResult result = entry.body(app, args);
    if (result) {
      call.reply->ok(std::move(*result));
    } else {
      call.reply->error(result.error());
    }
  } catch (const ArgsRefused& refused) {
    call.reply->refuse(refused.text);
  } catch (const std::exception& e) {
    call.reply->error(command_error("io", fmt::format("unexpected failure: {}", e.what())));
  } catch (...) {
    call.reply->error(command_error("io", "unexpected failure"));
  }
}

}  // namespace

void Reply::ok(json::Json value) {
  if (claim()) send_ok(std::move(value));
}

void Reply::error(const CommandError& e) {
  if (claim()) send_error(serialize_command_error(e));
}

void Reply::refuse(std::string text) {
  if (claim()) send_text(std::move(text));
}

std::span<const CommandEntry> command_table() {
  // A function-local static, so the table is built once on first use, and its initialisation is
  // thread-safe.
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

bool dispatch_command(App& app, CommandCall call) {
  const CommandEntry* entry = nullptr;
  for (const CommandEntry& e : command_table()) {
    if (e.name == call.name) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return false;
  if (entry->mode == RunMode::InPlace) {
    run_command(app, *entry, call);
  } else {
    // entry points into that static table, which outlives every task, so the spawned task may keep
    // the pointer.
    app.runtime().spawn([&app, entry, call = std::move(call)] { run_command(app, *entry, call); });
  }
  return true;
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void invoke_handler(App& app, CommandCall call) {
  // The reply and name are copied before call is moved into dispatch_command, so an unknown name
  // can still be refused.
  auto reply = call.reply;
  const std::string name = call.name;
  if (!dispatch_command(app, std::move(call))) reply->refuse(command_not_found_text(name));
}

}  // namespace vm
