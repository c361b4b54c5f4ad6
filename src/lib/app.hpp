#pragma once
// The application handle: the state plus the runtime and the platform facilities, reachable from
// every command, task and handler.
#include "lib/app_state.hpp"
#include "lib/runtime.hpp"
#include "platform/opener.hpp"
#include "platform/window_shell.hpp"

namespace vm {

// The facilities the program uses of the system; tests substitute their own.
struct Platform {
  platform::WindowShell* shell = nullptr;
  platform::Opener* opener = nullptr;
};

class App {
 public:
  App(AppState& state, Runtime& runtime, Platform platform)
      : state_(state), runtime_(runtime), platform_(platform) {}

  AppState& state() { return state_; }
  Runtime& runtime() { return runtime_; }
  platform::WindowShell& shell() { return *platform_.shell; }
  platform::Opener& opener() { return *platform_.opener; }

 private:
  AppState& state_;
  Runtime& runtime_;
  Platform platform_;
};

}  // namespace vm
