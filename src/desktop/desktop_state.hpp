#pragma once
// The desktop features as the settings screen sees them: start with Windows (the per-user Run
// value and Windows' own StartupApproved flag, together with the desktop's autostart entry that
// starts the program where the Run value does not: platform/autostart.hpp), close to tray and the
// desktop shortcut. Every desktop switch command answers `DesktopState`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "commands/command_error.hpp"
#include "platform/autostart.hpp"
#include "platform/registry.hpp"

namespace vm {
class App;
}

namespace vm::desktop {

// Under HKEY_CURRENT_USER; both values are named after the product.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The argument that marks a start at login.
inline constexpr std::string_view kAutostartArgument = "--autostart";

struct DesktopState {
  bool start_with_windows = false;  // the Run value is set and Windows does not block it
  bool startup_blocked = false;     // the Run value is set but the user disabled it in Windows
  bool startup_allowed = true;
  bool close_to_tray = false;  // the live flag `tray_on`, not the stored setting
  bool desktop_shortcut = false;
  bool shortcut_allowed = true;

  bool operator==(const DesktopState&) const = default;
};

// The six booleans, keys in the order of the fields.
json::Json to_json(const DesktopState& state);

// What the registry says about starting at login. `entry_set`: the Run value reads as text that
// is not blank; `command` is that text. `approval`: the first data byte of the StartupApproved
// value, 0 when it is missing, empty or unreadable; an odd byte means the user disabled the entry.
struct StartupEntry {
  bool entry_set = false;
  std::string command;
  std::uint8_t approval = 0;
};
StartupEntry read_startup_entry(const platform::Registry& registry);

// Whether the desktop's autostart entry starts what the Run value's `command` starts: its Exec
// line is a program and "--autostart" alone, and `command` is run_value_data of that program.
bool autostart_agrees(std::string_view command,
                      const std::optional<platform::AutostartEntry>& entry);

// The start command written to the Run value: the program's path in double quotes, a space and
// "--autostart".
std::string run_value_data(const std::filesystem::path& program);

// Never fails: whatever cannot be read counts as off. Starting at login is set only when the Run
// value and the autostart entry agree (autostart_agrees); it is blocked when the StartupApproved
// byte is odd or the desktop was told not to start the entry.
DesktopState read_desktop_state(App& app);

// Writes (on) or removes (off) the autostart entry and the Run value, the entry first, and removes
// the StartupApproved value. Failures: kind "io", "could not find the Manager's own exe: {}",
// "could not open the Run key: {}", "could not write the Run value: {}", "could not remove the
// Run value: {}"; an autostart entry that cannot be written or removed fails with the Run value's
// text (its error in the braces) and leaves the Run value as it was. A Run value that cannot be
// written takes the autostart entry just written away again.
std::expected<void, CommandError> set_start_with_windows(App& app, bool on);

}  // namespace vm::desktop
