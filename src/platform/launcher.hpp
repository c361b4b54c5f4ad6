#pragma once
// Starting other programs (setup programs, uninstallers) and waiting for them with a deadline.
//
// A program is always started from an argument vector, never through a shell: nothing of what a
// caller passes is ever read as command text.
//
// Windows hands a program one command line; the program splits it itself. A caller therefore
// gives `arguments` (each becomes exactly one argument) and optionally `raw_tail`, a text that
// Windows appends to the command line unchanged (a setup program's quiet arguments, the argument
// text of an Apps-and-features entry). The Linux layer has no command lines: it splits the raw
// tail with `split_command_line`, by the rules a Windows program applies to its own command line,
// so the program receives the arguments it would have received on Windows.
//
// Exit codes are signed 32-bit numbers as Windows has them (0, 3010, 1602, 1223, -1073741819).
// A Linux process ends with 8 bits only, so the Linux layer gives every child the environment
// variable VELMORA_EXIT_CODE_FILE, naming a file in a private temporary folder. A child that
// writes the decimal text of a 32-bit number there (signed, or unsigned up to 4294967295, read as
// Windows reads a DWORD) ends with that code; otherwise its 8-bit exit status counts, and a child
// ended by a signal answers 128 plus the signal's number.
//
// Windows refuses to create a process whose manifest demands administrator rights (error 740,
// ERROR_ELEVATION_REQUIRED). Linux programs carry no manifest, so on Linux a program says so
// itself: it reports the code 740 through VELMORA_EXIT_CODE_FILE, and the wait answers
// `StartFailed` with code 740, exactly as if the start had been refused.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::platform {

// Windows' error for a program that requires elevation.
inline constexpr std::int32_t kErrorElevationRequired = 740;
// The variable that names a child's exit-code file on Linux.
inline constexpr std::string_view kExitCodeFileVar = "VELMORA_EXIT_CODE_FILE";

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A start that did not happen: the system's error number (Windows numbering where one exists:
// 740 for elevation) and its text.
struct StartError {
  std::int32_t code = 0;
  std::string text;
};

// How a wait ended.
struct WaitResult {
  enum class Kind {
    Exited,       // `code` is the exit code
    TimedOut,     // the deadline passed; the process runs on and is never killed
    Failed,       // the wait itself failed; `text` says why
    StartFailed,  // the program turned out not to start after all (`code`, `text`)
  };
  Kind kind = Kind::Exited;
  std::int32_t code = 0;
  std::string text;

  static WaitResult exited(std::int32_t code) { return {Kind::Exited, code, {}}; }
  static WaitResult timed_out() { return {Kind::TimedOut, 0, {}}; }
  static WaitResult failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }
  static WaitResult start_failed(std::int32_t code, std::string text) {
    return {Kind::StartFailed, code, std::move(text)};
  }
  bool operator==(const WaitResult&) const = default;
};

// A started program.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Waits until the program ends or the deadline passes (none: no deadline). After a time-out the
  // program keeps running; a later call may wait again. Once it has answered `Exited` it answers
  // the same again.
  virtual WaitResult wait_until(Deadline deadline) = 0;
};

// A program file held open from before its check until it has been started, so that what runs is
// exactly what was checked: replacing or renaming the file in the meantime changes nothing. The
// Linux layer opens the file read-only without following a link, takes its write permission away
// (owner read and execute only) and starts the program from that open file; the Windows layer
// holds it open with read sharing only, so nobody can write, rename or delete it meanwhile.
class HeldProgram {
 public:
  virtual ~HeldProgram() = default;
  virtual const std::filesystem::path& path() const = 0;
  // Reads from the held file at `offset`; 0 at the end. The error is the system's text.
  virtual std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                          std::span<char> buffer) const = 0;
};

struct LaunchSpec {
  // A path, or a bare name (such as "msiexec.exe") found by the system's search rules.
  std::filesystem::path program;
  // Each becomes exactly one argument.
  std::vector<std::string> arguments;
  // Appended to the command line unchanged on Windows; split by `split_command_line` on Linux.
  std::string raw_tail;
  // None: the caller's own working folder.
  std::optional<std::filesystem::path> working_dir;
  // Windows' CREATE_NO_WINDOW. The Linux layer never shares its standard streams with a child
  // (they read from and write to /dev/null), with or without this flag.
  bool no_window = false;
  // Set in the child's environment over the inherited one.
  std::vector<std::pair<std::string, std::string>> environment;
  // When set, the program is started from this held file (made by the same launcher) and
  // `program` only names it.
  const HeldProgram* image = nullptr;
  // With `image`: the held file is not the program but an argument of it (a package handed to
  // its installer). `program` is found as usual, and the argument equal to the held file's path
  // names the held file instead (on Linux "/proc/self/fd/3", open in the child), so the program
  // reads exactly what was checked.
  bool image_is_argument = false;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual std::expected<std::unique_ptr<ChildProcess>, StartError> start(
      const LaunchSpec& spec) = 0;
  // Opens a program file for `LaunchSpec::image`; the error is the system's text.
  virtual std::expected<std::unique_ptr<HeldProgram>, std::string> hold(
      const std::filesystem::path& program) = 0;
};

// The system's launcher: posix_spawn with an argument vector on Linux (see the top of this file).
Launcher& system_launcher();

// A Windows command-line tail split into arguments as a Windows program splits its own command
// line (the rules of the Microsoft C runtime since 2008): blanks and tabs separate arguments
// outside double quotes; a double quote starts or ends a quoted part, which may sit inside an
// argument ("/DIR=\"C:\\Program Files\"" is one argument); inside quotes two double quotes stand
// for one; 2n backslashes before a double quote give n backslashes and the quote keeps its
// meaning, 2n+1 give n backslashes and a literal double quote; other backslashes are literal. An
// empty quoted part ("") is an empty argument.
std::vector<std::string> split_command_line(std::string_view tail);

}  // namespace vm::platform
