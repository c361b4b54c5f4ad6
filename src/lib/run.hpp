#pragma once
// The program's spine: the start-up sequence, the setup hook the shell runs once its window
// exists, the close rule, a second start's hand-over, the watchdog that brings back a window that
// failed to appear, and every way the process ends.
//
// Everything but `run` works against `platform::WindowShell`, so the headless harness runs the
// same hooks as the real window.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "lib/startup.hpp"
#include "platform/single_instance.hpp"
#include "platform/updater.hpp"
#include "platform/window_shell.hpp"

namespace vm {
class App;

// The updater facility's settings from the configuration and the process's arguments (the
// program path first); the executable it replaces is this process's own, resolved now: call it
// when the program starts, before any install can move its file.
platform::UpdaterSettings updater_settings(const GeneratedContext& context,
                                           const std::vector<std::string>& args);
std::expected<std::shared_ptr<platform::Updater>, std::string> prepare_shared_updater(
    const platform::UpdaterSettings& settings);

// The single-instance guard in `folder` for this start with `args`: the guard when this start is
// the running instance; none (logged) when the guard cannot be taken, and the start goes on
// without it. A start that handed over to the running instance ends here with code 0.
std::unique_ptr<platform::InstanceGuard> take_instance_guard(const std::filesystem::path& folder,
                                                             const std::vector<std::string>& args);

// Removes what an earlier self-update left beside the program, only when `guard` is this start's
// (it is the running instance): a start without the guard may run beside an instance whose update
// is under way. Failures are logged.
void finish_previous_update_as_instance(const platform::InstanceGuard* guard,
                                        const platform::UpdaterSettings& updater);

// Hands every later start's arguments, through `guard` when this start holds it, to
// `on_second_instance` on the main thread.
void listen_for_second_starts(platform::InstanceGuard* guard, App& app);

// True when one of `args` is exactly "--autostart".
bool has_autostart_flag(std::span<const std::string> args);

// Adds (shows) the tray icon "main" with its menu and handlers; the tray facility's error text
// when it cannot, for instance when the desktop has no system tray.
std::expected<void, std::string> add_tray_icon(App& app);

// The setup hook, on the main thread, once: tray, the "show-next-start" marker, a login start or a
// normal one (show, focus, watchdog), the first-start flag, the start-up task. `args` are the
// process's arguments.
void setup_app(App& app, std::span<const std::string> args);

// The window-event hook, on the main thread. True refuses the close request (the window was hidden
// into the tray instead).
bool on_window_event(App& app, const platform::WindowEvent& event);

// A second start handed over its arguments and working folder; on the main thread.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// Brings the main window forward (show, unminimise, focus) unless an update is about to exit.
void show_main_window(App& app);

// Hides, shows and focuses the window from the main loop, unless an update is about to exit.
void reshow_main_window(App& app);

struct WatchdogRow {
  std::chrono::milliseconds pause;
  int seconds;  // reported in the log: the pauses so far, added up
};
inline constexpr WatchdogRow kWatchdogSchedule[] = {
    {std::chrono::seconds(1), 1}, {std::chrono::seconds(2), 3}, {std::chrono::seconds(5), 8}};

// Looks at the window after each pause and shows it again when it is still hidden (and not
// hidden into the tray). Runs as a task; ends after the last row, when an update is exiting, or
// when the window is gone. The checks themselves run on the main thread.
void window_watchdog(App& app, std::span<const WatchdogRow> schedule = kWatchdogSchedule);

// Builds the generated configuration on a thread of its own with an 8 MiB stack and waits for it.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
struct ContextFailure {
  enum class Kind { ThreadNotStarted, CreationFailed } kind;
  std::string message;
};
std::expected<GeneratedContext, ContextFailure> build_context_on_own_thread(
    const std::function<std::expected<GeneratedContext, std::string>()>& create);

// The start-up: steps before the window, the shell from `make_shell`, then its run loop. Never
// returns: the process ends with the loop's exit code (0), 0 after handing over to a running
// instance, 101 when the configuration could not be built, 1 on another fatal start-up error.
// `config` is the shop built into the program; test programs pass their own.
[[noreturn]] void run(const std::vector<std::string>& args,
                      const platform::ShellFactory& make_shell,
                      const StartupConfig& config = built_in_config());

}  // namespace vm
