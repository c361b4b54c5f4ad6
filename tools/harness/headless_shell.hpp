#pragma once
// The harness's window shell: no window, every call reported as a JSON line, and a main loop
// that runs queued work on the thread that calls `run`.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/opener.hpp"
#include "platform/window_shell.hpp"

namespace harness {

// Writes whole JSON lines to standard output; safe from any thread.
class LineWriter {
 public:
  void write(const nlohmann::ordered_json& line);

 private:
  std::mutex mutex_;
};

class HeadlessShell final : public vm::platform::WindowShell {
 public:
  explicit HeadlessShell(LineWriter& out) : out_(out) {}

  std::expected<void, std::string> emit(std::string_view event,
                                        const nlohmann::ordered_json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  bool has_main_window() override { return true; }
  void show() override;
  void hide() override;
  void minimize() override;
  void unminimize() override;
  void set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  void exit(int code) override;

  // Runs queued work until `done` answers true (checked after every piece of work and on wake-up).
  void run(const std::function<bool()>& done);
  // Wakes the loop so it re-checks `done`.
  void wake();
  int exit_code() const { return exit_code_; }
  // True once `exit` was called (the window closed or the program asked to end).
  bool exit_requested() {
    std::lock_guard lock(mutex_);
    return exit_requested_;
  }

 private:
  void action(const char* name);

  LineWriter& out_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool visible_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
};

// Reports what would be opened instead of starting a browser or file manager.
class RecordingOpener final : public vm::platform::Opener {
 public:
  explicit RecordingOpener(LineWriter& out) : out_(out) {}
  std::expected<void, std::string> open(const std::string& target) override;

 private:
  LineWriter& out_;
};

}  // namespace harness
