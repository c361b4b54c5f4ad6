#pragma once
// The window shell of in-process tests: keeps every event sent to the page in order and every
// window call as a word ("show", "hide", "minimize", "unminimize", "focus", "exit <code>",
// "emit <event>"), runs main-thread work at once on the caller's thread, and remembers an exit
// request. A test can take the window away, keep it hidden, make its visibility query fail, make
// sends fail, or make each "install-progress" event throw.
#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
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
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({std::string(event), payload});
      if (!uncalled_.contains(event)) calls_.push_back("emit " + std::string(event));
    }
    if (throw_on_progress && event == "install-progress") {
      throw std::runtime_error("the window went away");
    }
    if (fail_emits) return std::unexpected(std::string("the page is gone"));
    return {};
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool has_main_window() override { return window_exists; }
  void show() override {
    record("show");
    if (!stays_hidden) visible = true;
  }
  void hide() override {
    record("hide");
    visible = false;
  }
  void minimize() override { record("minimize"); }
  void unminimize() override { record("unminimize"); }
  void set_focus() override { record("focus"); }
  std::expected<bool, std::string> is_visible() override {
    if (query_fails) return std::unexpected(std::string("no answer"));
    return visible.load();
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("exit " + std::to_string(code));
    exited_ = code;
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The payloads of one event, in order.
  std::vector<json::Json> payloads(std::string_view event) const {
    std::vector<json::Json> out;
    for (const Sent& s : sent()) {
      if (s.event == event) out.push_back(s.payload);
    }
    return out;
  }
  // The window calls and sent events, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Leaves an event out of calls(): one another thread sends at a time of its own.
  void leave_out_of_calls(std::string event) {
    std::lock_guard lock(mutex_);
    uncalled_.insert(std::move(event));
  }
  std::optional<int> exited() const {
    std::lock_guard lock(mutex_);
    return exited_;
  }
  // Forgets what was sent and called.
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    calls_.clear();
  }

  std::atomic<bool> window_exists{true};
  std::atomic<bool> visible{true};
  std::atomic<bool> stays_hidden{false};  // show() leaves the window hidden
  std::atomic<bool> query_fails{false};   // is_visible() has no answer
  std::atomic<bool> fail_emits{false};
  std::atomic<bool> throw_on_progress{false};

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }

  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<std::string> calls_;
  std::set<std::string, std::less<>> uncalled_;
  std::optional<int> exited_;
};

}  // namespace vm::test
