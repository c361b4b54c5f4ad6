#pragma once
// What the program asks of the desktop window shell: the one window "main", events to the page,
// work on the main thread, and exit. The real shell is GTK + WebKitGTK; the test harness has a
// headless one that reports every call.
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vm {
struct CommandCall;
struct GeneratedContext;
}  // namespace vm

namespace vm::platform {

class FolderPicker;

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Sends an event with a JSON payload to the page. Callable from any thread.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                const nlohmann::ordered_json& payload) = 0;
  // Runs `fn` on the main thread (later, from the main loop). Callable from any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // The main window's actions; call on the main thread. Errors are ignored by every caller.
  virtual bool has_main_window() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  // Whether the window is minimised; a shell that cannot tell answers false.
  virtual std::expected<bool, std::string> is_minimized() { return false; }

  // Ends the run loop; the process exits with `code`.
  virtual void exit(int code) = 0;
};

// An event of a window, delivered on the main thread.
struct WindowEvent {
  enum class Kind { CloseRequested };
  std::string window;  // the window's label, "main"
  Kind kind = Kind::CloseRequested;
};

// The shell as the start-up builds and runs it.
class DesktopShell : public WindowShell {
 public:
  // Every command call of the page, on the main thread; the call's reply may be answered later
  // from any thread.
  using InvokeHandler = std::function<void(CommandCall&&)>;
  // Every window event, on the main thread. True refuses a close request.
  using WindowEventHandler = std::function<bool(const WindowEvent&)>;

  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  // The folder dialog of the shell's window, none when the shell has no such dialog. Lives as
  // long as the shell.
  virtual FolderPicker* folder_picker() { return nullptr; }

  // Runs the main loop on the calling thread: `setup` once, first, then everything else until
  // the last window has closed or `exit` was called. Answers the exit code.
  virtual int run(std::function<void()> setup) = 0;
};

// Builds the shell and its window (hidden) from the configuration.
using ShellFactory = std::function<std::expected<std::unique_ptr<DesktopShell>, std::string>(
    const GeneratedContext&)>;

}  // namespace vm::platform
