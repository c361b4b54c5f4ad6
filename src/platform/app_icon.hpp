#pragma once
// The program's icon where the desktop can find it: for desktop shortcuts, the autostart entry and
// the tray.
//
// Linux: the icon is installed into the user's own icon theme, one PNG per size,
//   $XDG_DATA_HOME/icons/hicolor/<N>x<N>/apps/shop.velmora.manager.png
// ($XDG_DATA_HOME defaults to ~/.local/share), from the pictures built into the program. So both
// the absolute path of a file and the icon name "shop.velmora.manager" resolve. The start-up
// installs it, and placing a shortcut installs it again first; a file that is missing or differs
// from the program's picture is written (whole, through a temporary name), others are left alone.
#include <expected>
#include <filesystem>
#include <string>

namespace vm::platform {

// The icon-theme name of the program's icon: the application identifier.
std::string app_icon_name();

// The icon-theme folder the icon is installed below ($XDG_DATA_HOME/icons); a tray that takes an
// icon name and a theme folder gets these two.
std::filesystem::path app_icon_theme_folder();

// Where the picture of `size` pixels is installed (whether or not it is there yet).
std::filesystem::path app_icon_file(int size);

// Installs every size that is missing or differs; answers the path of the largest picture (the
// one shortcuts name). The error names the file that could not be written and why.
std::expected<std::filesystem::path, std::string> install_app_icon();

}  // namespace vm::platform
