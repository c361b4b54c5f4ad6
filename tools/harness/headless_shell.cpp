#include "harness/headless_shell.hpp"

#include <cstdio>

#include "lib/json_read.hpp"

namespace harness {

void LineWriter::write(const nlohmann::ordered_json& line) {
  const std::string text = vm::json::dump_compact(line) + "\n";
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::expected<void, std::string> HeadlessShell::emit(std::string_view event,
                                                     const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = event;
  line["payload"] = payload;
  out_.write(line);
  return {};
}

void HeadlessShell::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void HeadlessShell::wake() {
  run_on_main([] {});
}

void HeadlessShell::action(const char* name) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["window"] = name;
  out_.write(line);
}

void HeadlessShell::show() {
  visible_ = true;
  action("show");
}
void HeadlessShell::hide() {
  visible_ = false;
  action("hide");
}
void HeadlessShell::minimize() { action("minimize"); }
void HeadlessShell::unminimize() { action("unminimize"); }
void HeadlessShell::set_focus() { action("focus"); }
std::expected<bool, std::string> HeadlessShell::is_visible() { return visible_; }

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_requested_ = true;
    exit_code_ = code;
  }
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["window"] = "exit";
  line["code"] = code;
  out_.write(line);
  cv_.notify_one();
}

void HeadlessShell::run(const std::function<bool()>& done) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty() || exit_requested_; });
      if (exit_requested_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    if (done()) return;
  }
}

std::expected<void, std::string> RecordingOpener::open(const std::string& target) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["opened"] = target;
  out_.write(line);
  return {};
}

}  // namespace harness
