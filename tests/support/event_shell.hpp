#pragma once
// A window shell for in-process tests: keeps every event sent to the page in order, runs main-
// thread work at once, has a visible main window, and remembers an exit request.
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "platform/window_shell.hpp"

namespace vm::test {

class EventShell final : public platform::WindowShell {
 public:
  struct Sent {
    std::string event;
    json::Json payload;
  };

  std::expected<void, std::string> emit(std::string_view event,
                                        const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(event), payload});
    if (fail_emits) return std::unexpected(std::string("the page is gone"));
    return {};
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool has_main_window() override { return true; }
  void show() override {}
  void hide() override {}
  void minimize() override {}
  void unminimize() override {}
  void set_focus() override {}
  std::expected<bool, std::string> is_visible() override { return true; }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exited_ = code;
  }

  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The payloads of one event, in order.
  std::vector<json::Json> payloads(std::string_view event) {
    std::vector<json::Json> out;
    for (const Sent& s : sent()) {
      if (s.event == event) out.push_back(s.payload);
    }
    return out;
  }
  std::optional<int> exited() {
    std::lock_guard lock(mutex_);
    return exited_;
  }

  bool fail_emits = false;

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::optional<int> exited_;
};

}  // namespace vm::test
