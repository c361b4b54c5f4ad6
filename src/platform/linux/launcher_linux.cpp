// The Linux process layer: posix_spawn with an argument vector, waits on a pidfd with a deadline,
// 32-bit exit codes through VELMORA_EXIT_CODE_FILE (see platform/launcher.hpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ranges>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "platform/launcher.hpp"

// The calling process's environment, which child_environment copies as the base of each child's.
extern char** environ;

namespace vm::platform {
namespace fs = std::filesystem;
namespace {

// The descriptor a held program is started from, inside the child.
constexpr int kImageFd = 3;
// After the spawn's dup2 puts the held file at descriptor 3, this path names that file inside the
// child, so it serves both as the program to run and as an argument standing for the held file.
constexpr std::string_view kImagePath = "/proc/self/fd/3";
// Paired with kErrorElevationRequired when a child reports that code through its exit-code file.
constexpr std::string_view kElevationText = "The requested operation requires elevation.";

// Owns one read-only descriptor to the held file and closes it when destroyed; start reads it
// through fd() and duplicates it into the child.
class LinuxHeldProgram final : public HeldProgram {
 public:
  LinuxHeldProgram(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~LinuxHeldProgram() override { ::close(fd_); }
  LinuxHeldProgram(const LinuxHeldProgram&) = delete;
  LinuxHeldProgram& operator=(const LinuxHeldProgram&) = delete;

  const fs::path& path() const override { return path_; }
  // pread leaves the descriptor's file position alone and is retried on EINTR; the count may be
  // smaller than the buffer, and 0 means the offset is at or past the end.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<char> buffer) const override {
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(files::os_error_text(errno));
    }
  }
  int fd() const { return fd_; }

 private:
  fs::path path_;
  int fd_;
};

// A signed 32-bit code from the exit-code file's text; unsigned values above INT32_MAX are read
// as Windows reads a DWORD exit code.
std::optional<std::int32_t> parse_exit_code(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Accepts INT32_MIN through UINT32_MAX: "-5" gives -5, "+7" gives 7, and "4294967295" fits as an
  // unsigned value, so the two casts turn it into -1.
  if (value < INT32_MIN || value > static_cast<long long>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// pidfd_ may be -1 when pidfd_open failed, and every wait then goes through the pid instead; once
// reap has run, done_ is set and result_ is returned by each later wait_until.
class LinuxChildProcess final : public ChildProcess {
 public:
  LinuxChildProcess(pid_t pid, int pidfd, fs::path code_dir)
      : pid_(pid), pidfd_(pidfd), code_dir_(std::move(code_dir)) {}
  LinuxChildProcess(const LinuxChildProcess&) = delete;
  LinuxChildProcess& operator=(const LinuxChildProcess&) = delete;

  // The thread captures copies of the pid, descriptor and folder, so it keeps working after this
  // object is gone and removes the exit-code folder only once the child has ended.
  ~LinuxChildProcess() override {
    if (done_) {
      if (pidfd_ >= 0) ::close(pidfd_);
      return;
    }
    // Never killed: it runs on, and is reaped in the background so it does not linger as a zombie.
    std::thread([pid = pid_, fd = pidfd_, dir = code_dir_] {
      siginfo_t info{};
      if (fd >= 0) {
        while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
        }
        ::close(fd);
      } else {
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
        }
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }).detach();
  }

  int pid() const override { return pid_; }

  // Without a deadline poll waits forever (-1); with one, the remaining time is rounded up, so 0.3
  // ms left waits 1 ms rather than spinning at 0, and at the deadline one last look without
  // reaping still counts an exit that just happened.
  WaitResult wait_until(Deadline deadline) override {
    if (done_) return result_;
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          if (!exited_now()) return WaitResult::timed_out();
          break;
        }
        // poll takes an int timeout, so a far deadline is cut to INT_MAX milliseconds and the loop
        // simply goes round again.
        timeout_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
      }
      if (pidfd_ < 0) {
        // No pidfd: look every 50 ms.
        if (exited_now()) break;
        // A deadline 20 ms away sleeps 20 ms; no deadline sleeps 50 ms and looks again.
        const int pause = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        continue;
      }
      pollfd pfd{pidfd_, POLLIN, 0};
      const int rc = ::poll(&pfd, 1, timeout_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return WaitResult::failed(files::os_error_text(errno));
      }
      // A pidfd turns readable when the process ends; rc == 0 means the timeout ran out, and the
      // next pass finds no time left and makes the final check.
      if (rc > 0) break;
    }
    return reap();
  }

 private:
  // Whether the child has ended, without reaping it.
  bool exited_now() {
    siginfo_t info{};
    const int rc =
        pidfd_ >= 0
            ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT)
            : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // WNOWAIT leaves the child waitable so reap can still collect it; with WNOHANG, si_pid stays 0
    // when nothing has ended, which is why info starts zeroed.
    return rc == 0 && info.si_pid != 0;
  }

  WaitResult reap() {
    siginfo_t info{};
    int rc = 0;
    do {
      rc = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED)
                       : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return WaitResult::failed(files::os_error_text(errno));

    // A normal exit keeps its status; a child ended by a signal gets 128 plus the signal, so
    // SIGKILL (9) gives 137, unless the file below supplies a code.
    std::int32_t code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    bool reported = false;
    // The child may write its full 32-bit code to the file named by kExitCodeFileVar; unreadable
    // or unparsable text leaves the status code in place.
    if (auto text = files::read_file(code_dir_ / "code")) {
      if (auto parsed = parse_exit_code(*text)) {
        code = *parsed;
        reported = true;
      }
    }
    std::error_code ec;
    fs::remove_all(code_dir_, ec);
    done_ = true;
    // Only a code read from the file is turned into a start failure; a code taken from the wait
    // status never is.
    if (reported && code == kErrorElevationRequired) {
      result_ = WaitResult::start_failed(
          code, std::string(kElevationText) + " (os error " + std::to_string(code) + ")");
    } else {
      result_ = WaitResult::exited(code);
    }
    return result_;
  }

  pid_t pid_;
  int pidfd_;
  fs::path code_dir_;
  bool done_ = false;
  WaitResult result_;
};

// A fresh private folder for one child's exit-code file.
std::expected<fs::path, std::string> make_code_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // Falls back to /tmp when the temporary folder cannot be determined.
  if (ec) base = "/tmp";
  // mkdtemp replaces the XXXXXX in place in the string's buffer and creates the folder readable
  // only by its owner, which keeps each child's folder unique.
  std::string pattern = (base / "velmora-exit-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(files::os_error_text(errno));
  return fs::path(pattern);
}

// The inherited environment with the given variables set over it.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' has no '=' to find, so the whole entry counts as its name.
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced =
        std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
    // Inherited variables named in the set are dropped and the set's values appended, so a set
    // PATH replaces the inherited one rather than adding a second.
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

class LinuxLauncher final : public Launcher {
 public:
  std::expected<std::unique_ptr<ChildProcess>, StartError> start(const LaunchSpec& spec) override {
    const auto* held = dynamic_cast<const LinuxHeldProgram*>(spec.image);
    if (spec.image != nullptr && held == nullptr) {
      return std::unexpected(StartError{EINVAL, "the program was held by another launcher"});
    }
    // True when the held file is passed to the program as an argument (a package for an installer)
    // rather than run itself.
    const bool image_argument = held != nullptr && spec.image_is_argument;

    std::vector<std::string> args;
    args.push_back(spec.program.string());
    args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
    if (image_argument) {
      // The package is read from the held descriptor, never again by its name.
      bool named = false;
      // Skips argv[0] and replaces every argument equal to the held path; raw_tail arguments are
      // added afterwards and are never replaced.
      for (std::string& a : args | std::views::drop(1)) {
        if (a == held->path().native()) {
          a = kImagePath;
          named = true;
        }
      }
      if (!named) {
        return std::unexpected(
            StartError{EINVAL, "the held file is not among the program's arguments"});
      }
    }
    // The raw tail is split by the quoting rules of split_command_line and appended after the
    // structured arguments.
    for (std::string& a : split_command_line(spec.raw_tail)) args.push_back(std::move(a));

    auto code_dir = make_code_dir();
    if (!code_dir) return std::unexpected(StartError{0, code_dir.error()});
    auto environment_set = spec.environment;
    // Each child learns where its exit-code file is through this variable, which overrides any
    // inherited value.
    environment_set.emplace_back(std::string(kExitCodeFileVar), (*code_dir / "code").string());
    const std::vector<std::string> env = child_environment(environment_set);

    std::vector<char*> argv;
    // argv and envp point into args and env, so both must outlive the spawn call below.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The program's path: from the held file, or as given (made absolute, since the working
    // folder changes before it is looked up); a bare name goes through PATH.
    std::string exec_path;
    bool search = false;
    // Runs the held file through descriptor 3 of the child, so a file swapped in under the same
    // name afterwards is never run.
    if (held != nullptr && !image_argument) {
      exec_path = kImagePath;
    } else if (spec.program.native().find('/') == std::string::npos) {
      exec_path = spec.program.native();
      search = true;
    } else {
      std::error_code ec;
      const fs::path absolute = fs::absolute(spec.program, ec);
      // If making the path absolute fails, the path is used as given.
      exec_path = ec ? spec.program.native() : absolute.native();
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (held != nullptr) {
      // Whoever opens the held file by that path after the start (a script's interpreter, the
      // installer given the package) finds it open in the child (dup2 clears close-on-exec).
      posix_spawn_file_actions_adddup2(&actions, held->fd(), kImageFd);
      // closefrom_np closes every descriptor above 3 (or above stderr when nothing is held), so
      // only the standard streams and the held file reach the child.
      posix_spawn_file_actions_addclosefrom_np(&actions, kImageFd + 1);
    } else {
      posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    if (spec.working_dir) {
      // The folder change happens before exec looks the program up, which is why a relative path
      // was made absolute above.
      posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // An empty signal mask and default handling for every signal, so the child inherits neither
    // signals blocked nor handlers ignored in this process.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A process group of its own: signals meant for the Manager's group never reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = 0;
    // posix_spawn returns an error number rather than setting errno, so rc itself is turned into
    // the message.
    const int rc =
        search ? ::posix_spawnp(&pid, exec_path.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, exec_path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      std::error_code ec;
      fs::remove_all(*code_dir, ec);
      return std::unexpected(StartError{rc, files::os_error_text(rc)});
    }
    // If pidfd_open fails this is -1, and LinuxChildProcess then waits by pid with 50 ms polling.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::make_unique<LinuxChildProcess>(pid, pidfd, std::move(*code_dir));
  }

  std::expected<std::unique_ptr<HeldProgram>, std::string> hold(const fs::path& program) override {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_CLOEXEC keeps the
    // descriptor out of children except where start duplicates it.
    const int fd = ::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(files::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(files::os_error_text(err));
    }
    // A folder, device or pipe is refused with EACCES.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(files::os_error_text(EACCES));
    }
    // Runnable by its owner, writable by nobody.
    if (::fchmod(fd, S_IRUSR | S_IXUSR) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(files::os_error_text(err));
    }
    return std::make_unique<LinuxHeldProgram>(program, fd);
  }
};

}  // namespace

Launcher& system_launcher() {
  // Built once on first call and shared by every caller.
  static LinuxLauncher launcher;
  return launcher;
}

// A bare `""` yields one empty argument, `"a b" c` yields "a b" and "c", and inside quotes a
// doubled quote gives one literal quote and stays quoted.
std::vector<std::string> split_command_line(std::string_view tail) {
  std::vector<std::string> out;
  const std::size_t n = tail.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && (tail[i] == ' ' || tail[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = tail[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t j = i;
        while (j < n && tail[j] == '\\') ++j;
        const std::size_t count = j - i;
        if (j < n && tail[j] == '"') {
          // Backslashes matter only before a quote: four and a quote give two backslashes and an
          // opening or closing quote, three and a quote give one backslash and a literal quote.
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg.push_back('"');
            i = j + 1;
          } else {
            i = j;  // the quote keeps its meaning
          }
        } else {
          // Backslashes not followed by a quote stay as written, so C:\dir\x is unchanged.
          arg.append(count, '\\');
          i = j;
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && tail[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace vm::platform
