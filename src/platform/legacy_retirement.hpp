#pragma once
// What the retirement of the old manager needs of the shell besides the registry, the process list
// and the files: the user's Programs folder and the target of a shortcut.
//
// Linux: the Programs folder is the user's launcher folder ($XDG_DATA_HOME/applications); a
// shortcut is a desktop-entry launcher whose target is the first word of its Exec line.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace vm::platform {

// The user's Programs folder (Windows: the Start menu's Programs folder).
std::filesystem::path programs_folder();

// More than any shortcut holds; a larger file is not read as one.
inline constexpr std::size_t kShellLinkMaxBytes = 64 * 1024;

// The program a shortcut starts. Fails with a one-line text when the file cannot be read (it is
// read as a file another program wrote: only a regular file, never waited on, up to
// `kShellLinkMaxBytes`) or holds no target.
std::expected<std::filesystem::path, std::string> shell_link_target(
    const std::filesystem::path& link);

}  // namespace vm::platform
