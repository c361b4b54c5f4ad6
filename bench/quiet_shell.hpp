/*
 * Lets the benchmark programs build an App without a window: run_on_main calls the function at
 * once on the calling thread, emit reports success without sending anything, and has_main_window
 * and is_visible answer false.
 */
#pragma once
// A window shell that drops every event, for the benchmark programs.
#include <functional>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"

namespace vm::bench {

class QuietShell final : public vm::platform::WindowShell {
 public:
  std::expected<void, std::string> emit(std::string_view, const nlohmann::ordered_json&) override {
    return {};
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool has_main_window() override { return false; }
  void show() override {}
  void hide() override {}
  void minimize() override {}
  void unminimize() override {}
  void set_focus() override {}
  std::expected<bool, std::string> is_visible() override { return false; }
  void exit(int) override {}
};

}  // namespace vm::bench
