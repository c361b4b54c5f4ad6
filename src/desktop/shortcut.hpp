#pragma once
// The program's shortcut on the user's desktop: where it lives, placing it and removing it.
//
// On Linux the shortcut is the launcher "Velmora Manager.desktop" in the Desktop folder (see
// platform/shell_links.hpp); it starts the program without arguments, in the program's folder, and
// shows the icon installed in the user's icon theme by its absolute path.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vm {
class App;
}

namespace vm::desktop {

// The shortcut's full path: the product's name as a launcher file in the Desktop folder.
// Error: "could not locate the desktop: {}".
std::expected<std::filesystem::path, std::string> desktop_shortcut_path();

// A blocking job. On: writes the shortcut unless something already exists at its path (never
// rewritten, whatever it is). Off: deletes it; nothing there is success. The error is the text
// the command answers.
std::expected<void, std::string> change_desktop_shortcut(App& app, bool on);

// Writes the shortcut file; runs on a thread of its own (change_desktop_shortcut starts it).
// `icon` is the absolute path of the installed icon (platform/app_icon.hpp); none names the icon
// by `app_id`.
std::expected<void, std::string> write_shortcut(const std::filesystem::path& shortcut,
                                                const std::filesystem::path& program,
                                                std::string_view app_id,
                                                std::optional<std::filesystem::path> icon);

}  // namespace vm::desktop
