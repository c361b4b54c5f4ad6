// The Linux layer of platform/legacy_retirement.hpp.
#include "base/files.hpp"
#include "platform/environment.hpp"
#include "platform/legacy_retirement.hpp"
#include "platform/linux/desktop_entry.hpp"

namespace vm::platform {
namespace fs = std::filesystem;

// The menu folder for launchers. remove_shortcuts in powershell_linux.cpp builds the same path on
// its own, so the two must agree.
fs::path programs_folder() {
  return xdg_data_folder() / "applications";
}

// Reads at most kShellLinkMaxBytes of the launcher, parses it as a desktop entry and answers the
// first word that split_exec yields from its Exec key. A missing Exec key, an Exec that does not
// split, or an empty first word all fail with the same text.
std::expected<fs::path, std::string> shell_link_target(const fs::path& link) {
  auto text = files::read_outside_file(link, kShellLinkMaxBytes);
  if (!text) return std::unexpected(text.error());
  const auto entry = desktop_entry::read_entry(*text);
  if (!entry) return std::unexpected(std::string("the shortcut is not a launcher"));
  const auto exec = entry->find("Exec");
  if (exec == entry->end()) return std::unexpected(std::string("the shortcut names no program"));
  const auto words = desktop_entry::split_exec(exec->second);
  if (!words || words->empty() || words->front().empty()) {
    return std::unexpected(std::string("the shortcut names no program"));
  }
  return fs::path(words->front());
}

}  // namespace vm::platform
