#pragma once
// The one dispatcher between the front end and the rest of the program. Every call gets exactly
// one answer: a JSON value, a `CommandError`, or the channel's plain refusal text.
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "commands/args.hpp"
#include "commands/command_error.hpp"

namespace vm {
class App;

// The channel on which one call is answered. The first answer wins; later ones are dropped.
class Reply {
 public:
  virtual ~Reply() = default;
  void ok(json::Json value);
  void error(const CommandError& e);
  void refuse(std::string text);
  bool answered() const { return answered_.load(); }

 protected:
  virtual void send_ok(json::Json value) = 0;
  virtual void send_error(json::Json error) = 0;  // a serialised CommandError
  virtual void send_text(std::string text) = 0;   // the channel's own plain text

 private:
  bool claim() { return !answered_.exchange(true); }
  std::atomic<bool> answered_{false};
};

struct CommandCall {
  std::string name;
  json::Json args;  // an object keyed by argument name
  std::shared_ptr<Reply> reply;
};

enum class RunMode { InPlace, Task };

using CommandBody = std::function<CommandResult(App&, const Args&)>;

struct CommandEntry {
  std::string_view name;
  RunMode mode;
  CommandBody body;
};

// Every routed command.
std::span<const CommandEntry> command_table();

// Routes a call by its exact name. False when no command has that name; the call is then the
// shell's to refuse.
bool dispatch_command(App& app, CommandCall call);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

// What the shell calls for every command of the window: dispatches, or refuses an unknown name.
void invoke_handler(App& app, CommandCall call);

// The command lists of each area, gathered by `command_table`.
std::vector<CommandEntry> core_commands();
std::vector<CommandEntry> desktop_commands();
std::vector<CommandEntry> shop_commands();
std::vector<CommandEntry> session_commands();
std::vector<CommandEntry> update_and_apps_commands();
std::vector<CommandEntry> migration_commands();
std::vector<CommandEntry> install_commands();
std::vector<CommandEntry> report_commands();

}  // namespace vm
