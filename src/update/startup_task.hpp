#pragma once
// The task the setup hook starts once at every start and never waits for. Its launch step ends
// the start-up gate: `holding` goes false (through the update-state writer, so the window hears
// of it). The launch check of the update feed, the "start" usage report, the app keeper and the
// periodic re-checks join it as they are built; until then no update feed is checked.
namespace vm {
class App;

void startup_task(App& app);

}  // namespace vm
