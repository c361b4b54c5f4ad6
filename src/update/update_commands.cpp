/*
 * Two entry points take `update_lock` without waiting. When the lock is taken, the re-check
 * answers the current state unchanged and the install answers the busy text. Both call
 * check_for_update without an abandoned flag, so each of its steps publishes.
 */
#include "update/update_commands.hpp"

#include "lib/app.hpp"
#include "update/update_check.hpp"

namespace vm {

UpdateState check_unless_busy(App& app) {
  std::optional<OneLock::Permit> permit = app.state().update_lock.try_acquire();
  if (!permit) return copy_update_state(app.state().self_update);
  (void)check_for_update(app);
  // The copy is taken before the permit is released.
  UpdateState copy = copy_update_state(app.state().self_update);
  permit.reset();
  return copy;
}

std::expected<void, std::string> install_update_now(App& app) {
  std::optional<OneLock::Permit> permit = app.state().update_lock.try_acquire();
  if (!permit) return std::unexpected(std::string(kUpdateBusyText));

  // `holding` is raised for the whole command and lowered again on every outcome that returns.
  change_update_state(app, [](UpdateState& s) {
    s.holding = true;
    s.status = "checking";
  });
  std::expected<void, std::string> outcome;
  auto found = check_for_update(app);
  if (!found) {
    outcome = std::unexpected(found.error());
  } else if (!*found) {
    outcome = std::unexpected(std::string(kLatestVersionText));
  } else {
    outcome = download_and_install_update(app, **found);
  }
  change_update_state(app, [](UpdateState& s) { s.holding = false; });
  permit.reset();
  return outcome;
}

}  // namespace vm
