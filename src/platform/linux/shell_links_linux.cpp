// Shortcuts as desktop-entry launchers, the Desktop folder from the user's folder settings
// ("user-dirs.dirs"), and the program's own file from /proc/self/exe.
#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "platform/environment.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/shell_links.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

// More than any folder-settings file; a larger one is not read.
constexpr std::size_t kUserDirsSizeLimit = 64 * 1024;

using desktop_entry::check_text;
using desktop_entry::entry_value;
using desktop_entry::exec_argument;
using desktop_entry::has_control_character;

}  // namespace

std::expected<fs::path, std::string> program_file() {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  // A program file replaced since it started is reported with this mark; its path is still the
  // program's path.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = target.string();
  if (text.ends_with(kDeleted) && !fs::exists(fs::symlink_status(target, ec))) {
    target = text.substr(0, text.size() - kDeleted.size());
  }
  return target;
}

std::optional<fs::path> desktop_folder_setting(std::string_view user_dirs, std::string_view home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
  constexpr std::string_view kBlank = " \t\r";
  std::optional<fs::path> found;
  while (!user_dirs.empty()) {
    const std::size_t eol = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, eol);
    user_dirs.remove_prefix(eol == std::string_view::npos ? user_dirs.size() : eol + 1);

    const auto skip_blanks = [&] {
      line.remove_prefix(std::min(line.find_first_not_of(kBlank), line.size()));
    };
    skip_blanks();
    if (!line.starts_with(kKey)) continue;  // other keys, "#" comments and blank lines
    line.remove_prefix(kKey.size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    const std::size_t close = line.find('"');
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(0, close);
    line.remove_prefix(close + 1);
    skip_blanks();
    if (!line.empty() && !line.starts_with('#')) continue;

    std::string path;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      value.remove_prefix(5);
      path = std::string(home);
    } else if (!value.starts_with('/')) {
      continue;
    }
    // Anything the shell would still expand or unescape is not taken literally.
    if (value.find_first_of("$`\\") != std::string_view::npos) continue;
    path += value;
    if (has_control_character(path)) continue;
    found = fs::path(path);  // the last setting wins, as when the file is sourced
  }
  return found;
}

std::expected<fs::path, std::string> desktop_folder() {
  const auto home = env_var("HOME");
  if (!home || home->empty() || home->front() != '/') {
    return std::unexpected("the home folder is not known (HOME is not set)");
  }
  // Read directly (never by starting a program): this runs on the window's thread.
  const fs::path settings = xdg_config_folder() / "user-dirs.dirs";
  if (auto text = files::read_outside_file(settings, kUserDirsSizeLimit)) {
    if (auto folder = desktop_folder_setting(*text, *home)) return *folder;
  }
  return fs::path(*home) / "Desktop";
}

std::string shell_link_file_name(std::string_view name) {
  return fmt::format("{}.desktop", name);
}

std::expected<std::string, std::string> shell_link_text(const ShellLink& link) {
  if (auto ok = check_text("name", link.name); !ok) return std::unexpected(ok.error());
  if (auto ok = check_text("program's path", link.target.string()); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_text("application identifier", link.app_id); !ok) {
    return std::unexpected(ok.error());
  }
  if (link.working_folder) {
    if (auto ok = check_text("working folder", link.working_folder->string()); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (link.icon) {
    if (auto ok = check_text("icon's path", link.icon->string()); !ok) {
      return std::unexpected(ok.error());
    }
    if (!link.icon->is_absolute()) return std::unexpected("the icon's path is not absolute");
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += fmt::format("Name={}\n", entry_value(link.name));
  text += fmt::format("Exec={}\n", entry_value(exec_argument(link.target.string())));
  if (link.working_folder)
    text += fmt::format("Path={}\n", entry_value(link.working_folder->string()));
  text += fmt::format("Icon={}\n", entry_value(link.icon ? link.icon->string() : link.app_id));
  text += "Terminal=false\n";
  text += fmt::format("X-Velmora-App-ID={}\n", entry_value(link.app_id));
  return text;
}

std::expected<void, std::string> write_shell_link(const fs::path& path, const ShellLink& link) {
  auto text = shell_link_text(link);
  if (!text) return std::unexpected(text.error());
  // Executable, as desktops ask of a launcher they are to trust; never replacing what is there.
  return desktop_entry::write_file(path, *text, 0755, /*replace=*/false);
}

}  // namespace vm::platform
