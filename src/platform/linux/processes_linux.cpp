/*
 * Lists running processes by scanning the folder in proc_root_, where each entry whose name is all
 * digits counts as a pid. A process's name comes from the target of its "exe" link, with any "
 * (deleted)" suffix dropped. When that gives nothing, the name is the first argument in its
 * "cmdline" file. Processes yielding neither are left out. system_process_table hands out one
 * function-local static table.
 */
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "base/files.hpp"
#include "platform/processes.hpp"

namespace vm::platform {
namespace {

// Accepts only a non-empty run of ASCII digits no greater than INT_MAX: "123" gives 123, while
// "self" or "" give none; the check runs after each digit.
std::optional<int> pid_of(const char* name) {
  if (*name == '\0') return std::nullopt;
  long pid = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    pid = pid * 10 + (*p - '0');
    if (pid > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(pid);
}

// readlink does not add a NUL and shows a cut-short result only by filling the whole buffer, so a
// full buffer doubles and the read repeats; a failing read gives none.
std::optional<std::string> read_link(const std::filesystem::path& link) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Everything after the last '/': "/usr/bin/app" gives "app", a path without '/' comes back whole,
// and "/dir/" gives "".
std::string_view file_name_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// "/usr/bin/app (deleted)" gives "app"; a target ending in '/' gives none.
std::optional<std::string> exe_name_from_link(std::string_view link_target) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link_target.ends_with(kDeleted)) link_target.remove_suffix(kDeleted.size());
  const std::string_view name = file_name_part(link_target);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// cmdline holds NUL-separated arguments and only the first counts: "/bin/sh\0-c\0x" gives "sh"; an
// empty cmdline gives none.
std::optional<std::string> exe_name_from_cmdline(std::string_view cmdline) {
  const std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  const std::string_view name = file_name_part(first);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::expected<std::vector<RunningProcess>, std::string> ProcProcessTable::running_processes()
    const {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root_.c_str()), ::closedir);
  // Failing to open the root is the only error returned; trouble with a single process only drops
  // that process.
  if (!dir) return std::unexpected(files::os_error_text(errno));
  std::vector<RunningProcess> out;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto pid = pid_of(entry->d_name);
    if (!pid) continue;
    const std::filesystem::path folder = proc_root_ / entry->d_name;
    std::optional<std::string> name;
    // When the link cannot be read or names nothing, the cmdline file is tried next.
    if (auto target = read_link(folder / "exe")) name = exe_name_from_link(*target);
    if (!name) {
      if (auto cmdline = files::read_file(folder / "cmdline"))
        name = exe_name_from_cmdline(*cmdline);
    }
    if (name) out.push_back({*pid, std::move(*name)});
  }
  return out;
}

ProcessTable& system_process_table() {
  // Built on the first call and shared by every caller after that.
  static ProcProcessTable table;
  return table;
}

}  // namespace vm::platform
