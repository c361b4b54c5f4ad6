#include "desktop/shortcut.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <thread>

#include "base/config.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/app_icon.hpp"
#include "platform/shell_links.hpp"

namespace vm::desktop {

std::expected<std::filesystem::path, std::string> desktop_shortcut_path() {
  auto desktop = platform::desktop_folder();
  if (!desktop) {
    return std::unexpected(fmt::format("could not locate the desktop: {}", desktop.error()));
  }
  return *desktop / platform::shell_link_file_name(kProductName);
}

std::expected<void, std::string> write_shortcut(const std::filesystem::path& shortcut,
                                                const std::filesystem::path& program,
                                                std::string_view app_id,
                                                std::optional<std::filesystem::path> icon) {
  platform::ShellLink link;
  link.name = std::string(kProductName);
  link.target = program;
  if (program.has_parent_path()) link.working_folder = program.parent_path();
  link.app_id = std::string(app_id);
  link.icon = std::move(icon);
  return platform::write_shell_link(shortcut, link);
}

std::expected<void, std::string> change_desktop_shortcut(App&, bool on) {
  auto shortcut = desktop_shortcut_path();
  if (!shortcut) return std::unexpected(shortcut.error());
  auto program = platform::program_file();
  if (!program)
    return std::unexpected(fmt::format("could not find the Manager: {}", program.error()));

  if (!on) {
    // A file or a link (never what it points to); a folder of that name is not removed.
    if (::unlink(shortcut->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          fmt::format("could not remove the desktop shortcut: {}", files::os_error_text(errno)));
    }
    return {};
  }

  // Whatever is already there (a file, a folder, a link) counts as the shortcut and is left alone.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(*shortcut, ec))) return {};

  // The file is written on a thread of its own; a failure that escapes it ends the thread
  // abnormally and is reported without detail.
  std::optional<std::expected<void, std::string>> written;
  std::thread writer([&] {
    try {
      // The icon is put in place first so that the launcher's Icon= names an existing file;
      // without it the launcher still works and names the icon by the theme name.
      std::optional<std::filesystem::path> icon;
      if (auto installed = platform::install_app_icon()) {
        icon = std::move(*installed);
      } else {
        log::warn(log::kDesktop, "the icon could not be installed: {}", installed.error());
      }
      written = write_shortcut(*shortcut, *program, kAppIdentifier, std::move(icon));
    } catch (...) {
      written.reset();
    }
  });
  writer.join();
  if (!written) return std::unexpected("could not create the desktop shortcut");
  if (!*written) {
    return std::unexpected(
        fmt::format("could not create the desktop shortcut: {}", written->error()));
  }
  return {};
}

}  // namespace vm::desktop
