// Shortcuts as desktop-entry launchers, the Desktop folder from xdg-user-dir, and the program's own
// file from /proc/self/exe.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "lib/files.hpp"
#include "lib/utf8.hpp"
#include "platform/environment.hpp"
#include "platform/shell_links.hpp"

extern char** environ;

namespace vm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long xdg-user-dir may take before the home folder's "Desktop" is used instead.
constexpr auto kDesktopLookupLimit = 5s;
// More than any folder path; the rest of a longer answer is not read.
constexpr std::size_t kDesktopAnswerLimit = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// `xdg-user-dir DESKTOP`'s answer: its standard output without the final line feed, when it ended
// with status 0 in time. None when it is not installed, fails or hangs.
std::optional<std::string> ask_xdg_user_dir() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"xdg-user-dir", "DESKTOP", nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-user-dir", &actions, nullptr,
                                const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) return std::nullopt;

  std::string out;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + kDesktopLookupLimit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kDesktopAnswerLimit) break;
  }
  if (!complete) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// A value of the launcher file: backslashes doubled, a leading space kept as "\s".
std::string entry_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ' ' && i == 0) {
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}

// One argument of the Exec line, in double quotes: the characters the launcher's command-line
// rules reserve inside quotes are escaped, and "%" (a field code) is doubled.
std::string exec_argument(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::expected<void, std::string> check_text(std::string_view what, std::string_view text) {
  if (text.empty()) return std::unexpected(fmt::format("the {} is empty", what));
  if (!is_valid_utf8(text) || has_control_character(text)) {
    return std::unexpected(fmt::format("the {} cannot be written into a launcher", what));
  }
  return {};
}

std::atomic<unsigned> temp_counter{0};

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

std::expected<fs::path, std::string> desktop_folder() {
  const auto home = env_var("HOME");
  if (!home || home->empty() || home->front() != '/') {
    return std::unexpected("the home folder is not known (HOME is not set)");
  }
  if (auto answer = ask_xdg_user_dir();
      answer && !answer->empty() && answer->front() == '/' && !has_control_character(*answer)) {
    return fs::path(*answer);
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
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += fmt::format("Name={}\n", entry_value(link.name));
  text += fmt::format("Exec={}\n", entry_value(exec_argument(link.target.string())));
  if (link.working_folder)
    text += fmt::format("Path={}\n", entry_value(link.working_folder->string()));
  text += fmt::format("Icon={}\n", entry_value(link.app_id));
  text += "Terminal=false\n";
  text += fmt::format("X-Velmora-App-ID={}\n", entry_value(link.app_id));
  return text;
}

std::expected<void, std::string> write_shell_link(const fs::path& path, const ShellLink& link) {
  auto text = shell_link_text(link);
  if (!text) return std::unexpected(text.error());

  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  // Written whole under a hidden temporary name, then moved into place without replacing.
  const fs::path temp = folder / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                             temp_counter.fetch_add(1));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (fd.get() < 0) return std::unexpected(files::os_error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(files::os_error_text(err));
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();

  int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    rc = ::link(temp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
  }
  if (rc != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    // Something appeared at the path meanwhile: it is left as it is.
    if (err == EEXIST) return {};
    return std::unexpected(files::os_error_text(err));
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace vm::platform
