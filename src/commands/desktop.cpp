// The desktop switches of the settings screen. Each answers the whole `DesktopState`.
#include <fmt/format.h>

#include <exception>

#include "commands/dispatcher.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/shortcut.hpp"
#include "desktop/tray.hpp"
#include "lib/app.hpp"

namespace vm {
namespace {

// Every desktop command answers the state read back after its change, so the front end sees the
// settings as they now stand, not as requested.
CommandResult desktop_state(App& app, const Args&) {
  return desktop::to_json(desktop::read_desktop_state(app));
}

CommandResult desktop_set_startup(App& app, const Args& args) {
  // A failed change answers its CommandError and no state.
  if (auto set = desktop::set_start_with_windows(app, args.boolean("on")); !set) {
    return std::unexpected(set.error());
  }
  return desktop::to_json(desktop::read_desktop_state(app));
}

CommandResult desktop_set_tray(App& app, const Args& args) {
  if (auto set = desktop::set_close_to_tray(app, args.boolean("on")); !set) {
    return std::unexpected(set.error());
  }
  return desktop::to_json(desktop::read_desktop_state(app));
}

CommandResult desktop_set_shortcut(App& app, const Args& args) {
  const bool on = args.boolean("on");
  std::expected<void, std::string> changed;
  try {
    // The shortcut change runs as a blocking job; the command itself is a Task, so this wait
    // happens off the dispatch call.
    changed =
        app.runtime().blocking([&app, on] { return desktop::change_desktop_shortcut(app, on); });
  } catch (const std::exception& e) {
    return std::unexpected(
        command_error("io", fmt::format("could not change the desktop shortcut: {}", e.what())));
  } catch (...) {
    return std::unexpected(
        command_error("io", "could not change the desktop shortcut: the job ended abnormally"));
  }
  // The job's own failure is plain text, wrapped here as kind io.
  if (!changed) return std::unexpected(command_error("io", changed.error()));
  return desktop::to_json(desktop::read_desktop_state(app));
}

}  // namespace

std::vector<CommandEntry> desktop_commands() {
  return {
      {"desktop_state", RunMode::InPlace, desktop_state},
      {"desktop_set_startup", RunMode::InPlace, desktop_set_startup},
      {"desktop_set_tray", RunMode::InPlace, desktop_set_tray},
      {"desktop_set_shortcut", RunMode::Task, desktop_set_shortcut},
  };
}

}  // namespace vm
