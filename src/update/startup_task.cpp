#include "update/startup_task.hpp"

#include "lib/app.hpp"
#include "update/update_state.hpp"

namespace vm {

void startup_task(App& app) {
  // The launch step. No update check runs yet, so it is over at once; whatever the outcome of a
  // launch step, the window is let through.
  change_update_state(app, [](UpdateState& s) { s.holding = false; });
}

}  // namespace vm
