#pragma once
// The task the setup hook starts once at every start and never waits for. Its launch step asks
// the update feed (at most 8 s on the runtime's clock) and installs an offered update before
// anything else, then lets the window through (`holding` false). After it come the "start" usage
// report, the app keeper's loop, and every 21,600 s a re-check that only publishes what it finds
// and a "heartbeat" report, until the program ends.
#include <chrono>
#include <string_view>

namespace vm {
class App;

inline constexpr std::chrono::seconds kLaunchCheckLimit{8};
inline constexpr std::chrono::seconds kRecheckPeriod{21'600};
inline constexpr std::string_view kLaunchTimeoutText =
    "the update server did not answer in time; the Manager asks again when it next opens";

// The launch step alone (steps 1 to 6).
void launch_step(App& app);

// The whole task; returns only when the runtime stops.
void startup_task(App& app);

}  // namespace vm
