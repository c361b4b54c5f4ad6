#pragma once
// The list of running processes, each with the file name of its executable ("Halvex.exe"), as the
// system's process list gives it. Linux: /proc (see ProcProcessTable).
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::platform {

struct RunningProcess {
  int pid = 0;
  std::string exe_name;  // the executable's file name, no folder; never empty
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every running process (not threads). Fails only when the list cannot be taken at all.
  virtual std::expected<std::vector<RunningProcess>, std::string> running_processes() const = 0;
};

// The process list from /proc. A process's executable name is the file name of the link
// /proc/<pid>/exe (an executable deleted since it started keeps its name); when that link cannot
// be read (another user's process, a process that is ending), the file name of the first element
// of /proc/<pid>/cmdline. Never the kernel's 15-character "comm". Processes without either (kernel
// threads) are left out. A script started through its "#!" line runs as its interpreter, so it is
// listed under the interpreter's name.
class ProcProcessTable final : public ProcessTable {
 public:
  explicit ProcProcessTable(std::filesystem::path proc_root = "/proc")
      : proc_root_(std::move(proc_root)) {}
  std::expected<std::vector<RunningProcess>, std::string> running_processes() const override;

 private:
  std::filesystem::path proc_root_;
};

// The file name of an executable from the target of /proc/<pid>/exe ("/usr/bin/foo (deleted)" ->
// "foo"); none for an empty name.
std::optional<std::string> exe_name_from_link(std::string_view link_target);
// The file name of the first NUL-terminated element of a /proc/<pid>/cmdline; none when empty.
std::optional<std::string> exe_name_from_cmdline(std::string_view cmdline);

// The system's process list.
ProcessTable& system_process_table();

// A fixed list (or a failure to take one), for tests; counts how often it was asked.
class StaticProcessTable final : public ProcessTable {
 public:
  explicit StaticProcessTable(std::vector<RunningProcess> list) : list_(std::move(list)) {}
  explicit StaticProcessTable(std::string failure) : failure_(std::move(failure)) {}

  std::expected<std::vector<RunningProcess>, std::string> running_processes() const override {
    calls_.fetch_add(1);
    if (failure_) return std::unexpected(*failure_);
    return list_;
  }
  int calls() const { return calls_.load(); }

 private:
  std::vector<RunningProcess> list_;
  std::optional<std::string> failure_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace vm::platform
