#pragma once
// The companion-app keeper's loop, which the start-up task starts once the launch step is over.
// Until the keeper's passes exist it has nothing to do and returns at once.
namespace vm {
class App;

inline void app_keeper_loop(App&) {}

}  // namespace vm
