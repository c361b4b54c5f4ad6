#pragma once
// What the update commands and the start-up task's re-check do: a check that is skipped while
// another update operation runs, and the user's "install now".
#include <expected>
#include <string>
#include <string_view>

#include "update/update_state.hpp"

namespace vm {
class App;

inline constexpr std::string_view kUpdateBusyText = "an update operation is already in progress";
inline constexpr std::string_view kLatestVersionText = "this is already the latest version";

// Checks the feed unless `update_lock` is taken; an offered update is only published. Answers a
// copy of the update state (the current one, unchanged, when the check was skipped).
UpdateState check_unless_busy(App& app);

// Checks and, when an update is offered, installs it at once (which ends the program). Done when
// a migration hold stopped the install; the failure's text otherwise.
std::expected<void, std::string> install_update_now(App& app);

}  // namespace vm
