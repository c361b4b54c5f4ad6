#pragma once
// The desktop's own record of a program to start when the user logs in, kept beside the per-user
// Run value of the registry.
//
// Windows starts what the Run value names, so there this record is the Run value itself and these
// functions have nothing of their own to do. Linux desktops start the XDG autostart entries:
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), a desktop entry whose
// Exec line is the command. The registry emulation's Run value starts nothing there, so the
// program writes and removes this entry together with it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::platform {

// What an autostart entry holds, as far as the program reads it.
struct AutostartEntry {
  // The command the Exec line gives, split into its arguments (the program first).
  std::vector<std::string> command;
  // The desktop was told not to start it ("Hidden=true", or "X-GNOME-Autostart-enabled=false").
  bool disabled = false;
};

// The entry's path for `name`; fails when the configuration folder is unknown.
std::expected<std::filesystem::path, std::string> autostart_entry_path(std::string_view name);

// The entry called `name`; none when there is no such file or it is not a desktop entry of an
// application whose Exec line can be read (a file of another program's making or a damaged one).
std::optional<AutostartEntry> read_autostart_entry(std::string_view name);

// Writes the entry called `name` (shown as `name`) starting `program` with `arguments`, replacing
// any entry of that name. Written whole under a temporary name and renamed into place, so a
// failure leaves the previous entry as it was. The error is a one-line text.
std::expected<void, std::string> write_autostart_entry(std::string_view name,
                                                       const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments);

// Removes the entry called `name`. No entry is success; the error is the system's text.
std::expected<void, std::string> remove_autostart_entry(std::string_view name);

}  // namespace vm::platform
