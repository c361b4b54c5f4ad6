// Shortcuts as desktop-entry launchers, the Desktop folder from the user's folder settings
// ("user-dirs.dirs"), and the program's own file from /proc/self/exe.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/environment.hpp"
#include "platform/shell_links.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

// More than any folder-settings file; a larger one is not read.
constexpr std::uintmax_t kUserDirsSizeLimit = 64 * 1024;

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
  std::error_code ec;
  if (fs::is_regular_file(settings, ec) && fs::file_size(settings, ec) <= kUserDirsSizeLimit &&
      !ec) {
    if (auto text = files::read_file(settings)) {
      if (auto folder = desktop_folder_setting(*text, *home)) return *folder;
    }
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
