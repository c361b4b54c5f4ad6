// XDG autostart entries: "<name>.desktop" in $XDG_CONFIG_HOME/autostart, started by the desktop
// at login.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "platform/autostart.hpp"
#include "platform/environment.hpp"
#include "platform/linux/desktop_entry.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

// Far more than any autostart entry; a larger file is not one of ours.
constexpr std::uintmax_t kEntrySizeLimit = 64 * 1024;

// An argument of the Exec line: as it is when it holds nothing the Exec rules reserve (as
// "--autostart"), otherwise in double quotes.
std::string exec_word(std::string_view argument) {
  const bool plain = !argument.empty() && argument.find_first_not_of(
                                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_=.,/:+@") == std::string_view::npos;
  return plain ? std::string(argument) : desktop_entry::exec_argument(argument);
}

}  // namespace

std::expected<fs::path, std::string> autostart_entry_path(std::string_view name) {
  const fs::path config = xdg_config_folder();
  if (!config.is_absolute()) {
    return std::unexpected("the configuration folder is not known (HOME is not set)");
  }
  return config / "autostart" / fmt::format("{}.desktop", name);
}

std::optional<AutostartEntry> read_autostart_entry(std::string_view name) {
  auto path = autostart_entry_path(name);
  if (!path) return std::nullopt;
  std::error_code ec;
  // A regular file only (a link is followed, as the desktop follows it).
  if (!fs::is_regular_file(*path, ec) || fs::file_size(*path, ec) > kEntrySizeLimit || ec) {
    return std::nullopt;
  }
  auto text = files::read_file(*path);
  if (!text) return std::nullopt;
  auto values = desktop_entry::read_entry(*text);
  if (!values) return std::nullopt;
  const auto value = [&](const char* key) -> std::string {
    auto it = values->find(key);
    return it == values->end() ? std::string() : it->second;
  };
  if (value("Type") != "Application") return std::nullopt;
  auto command = desktop_entry::split_exec(value("Exec"));
  if (!command || command->empty()) return std::nullopt;
  AutostartEntry entry;
  entry.command = std::move(*command);
  entry.disabled = value("Hidden") == "true" || value("X-GNOME-Autostart-enabled") == "false";
  return entry;
}

std::expected<void, std::string> write_autostart_entry(std::string_view name,
                                                       const fs::path& program,
                                                       const std::vector<std::string>& arguments) {
  if (auto ok = desktop_entry::check_text("name", name); !ok) return ok;
  if (auto ok = desktop_entry::check_text("program's path", program.string()); !ok) return ok;
  // The program always in quotes, as in the Run value.
  std::string exec = desktop_entry::exec_argument(program.string());
  for (const std::string& argument : arguments) {
    if (auto ok = desktop_entry::check_text("argument", argument); !ok) return ok;
    exec += ' ';
    exec += exec_word(argument);
  }
  auto path = autostart_entry_path(name);
  if (!path) return std::unexpected(path.error());

  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += fmt::format("Name={}\n", desktop_entry::entry_value(name));
  text += fmt::format("Exec={}\n", desktop_entry::entry_value(exec));
  text += "Terminal=false\n";
  if (auto written = desktop_entry::write_file(*path, text, 0644, /*replace=*/true); !written) {
    return std::unexpected(
        fmt::format("could not write the autostart entry {}: {}", path->string(), written.error()));
  }
  return {};
}

std::expected<void, std::string> remove_autostart_entry(std::string_view name) {
  auto path = autostart_entry_path(name);
  if (!path) return std::unexpected(path.error());
  // The file (or a link of that name), never what a link points to.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("could not remove the autostart entry {}: {}",
                                       path->string(), files::os_error_text(errno)));
  }
  return {};
}

}  // namespace vm::platform
