#pragma once
// Shell links (desktop shortcuts), the user's Desktop folder and the running program's own file.
//
// Linux: a shortcut is a desktop-entry launcher ("Type=Application") kept in a file named
// "<name>.desktop"; the Desktop folder is the one the user's folder settings name
// ("user-dirs.dirs"), else ~/Desktop.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vm::platform {

// The full path of the running program file (Linux: the target of /proc/self/exe). The error is
// the system's text.
std::expected<std::filesystem::path, std::string> program_file();

// The user's Desktop folder: the setting of $XDG_CONFIG_HOME/user-dirs.dirs (else
// ~/.config/user-dirs.dirs) as desktop_folder_setting reads it; otherwise $HOME/Desktop. The file
// is read directly, no program is started, so this never waits. Fails when the home folder is
// unknown (HOME unset or not absolute).
std::expected<std::filesystem::path, std::string> desktop_folder();

// The Desktop folder named by the text of a "user-dirs.dirs" file, with `home` for "$HOME": the
// last line XDG_DESKTOP_DIR="$HOME/..." or XDG_DESKTOP_DIR="/...". Blank and "#" lines and other
// keys are skipped, and so is a value the shell would expand further or that holds control
// characters. None when no line names one.
std::optional<std::filesystem::path> desktop_folder_setting(std::string_view user_dirs,
                                                            std::string_view home);

// The file name of a shortcut called `name`: "<name>.desktop".
std::string shell_link_file_name(std::string_view name);

// What a shortcut holds.
struct ShellLink {
  std::string name;                                     // shown under the icon
  std::filesystem::path target;                         // started without arguments
  std::optional<std::filesystem::path> working_folder;  // none: the launcher's default
  std::string app_id;                                   // the application identifier
  // The icon: an absolute path of a picture file; none names the icon by `app_id` (icon-theme
  // name).
  std::optional<std::filesystem::path> icon;
};

// Writes a new shortcut at `path`. The file is written whole under a temporary name and then
// moved into place without replacing anything: when something already exists at `path` it is
// left as it is and the result is success. Fails, writing nothing, for a target, folder or app
// id that a launcher cannot hold (control characters, text that is not UTF-8). The error is a
// one-line text.
std::expected<void, std::string> write_shell_link(const std::filesystem::path& path,
                                                  const ShellLink& link);

// The launcher text for `link` (exactly what write_shell_link writes), or why it cannot be
// written.
std::expected<std::string, std::string> shell_link_text(const ShellLink& link);

}  // namespace vm::platform
