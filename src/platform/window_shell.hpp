#pragma once
// What the program asks of the desktop window shell: the one window "main", events to the page,
// work on the main thread, and exit. The real shell is GTK + WebKitGTK; the test harness has a
// headless one that reports every call.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vm::platform {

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

  // Ends the run loop; the process exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace vm::platform
