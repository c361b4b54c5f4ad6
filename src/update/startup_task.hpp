#pragma once
// The task the setup hook starts once at every start and never waits for: the launch check of the
// update feed, the "start" usage report, the app keeper and the periodic re-checks. Until those
// land it does nothing.
namespace vm {
class App;

void startup_task(App& app);

}  // namespace vm
