/*
 * Reads and writes the text of desktop-entry launcher files. The writing side checks text with
 * check_text, escapes values with entry_value and Exec arguments with exec_argument, then puts the
 * file in place whole through write_file: it writes a uniquely named temporary file and renames or
 * links it to the target. The reading side reverses these steps. read_entry collects the "[Desktop
 * Entry]" values with string escapes undone, and split_exec splits an Exec value back into
 * arguments, refusing open quotes, unknown escapes and field codes.
 */
#include "platform/linux/desktop_entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace vm::platform::desktop_entry {
namespace {

namespace fs = std::filesystem;

// reset lets write_file close the temporary file before renaming it, while the destructor still
// closes it on every early return.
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

// Together with the pid, this counter makes each temporary name distinct across threads and across
// repeated write_file calls in one process.
std::atomic<unsigned> temp_counter{0};

// Undoes the string escapes of a value; an unknown escape is kept as it is.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A backslash that is the last character has nothing to escape, so it is kept as a plain
    // character.
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape keeps both characters, so "\;" stays backslash and semicolon.
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Refuses bytes 0x00 to 0x1f and 0x7f; bytes of 0x80 and above, which are UTF-8 multi-byte
    // sequences, pass.
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

std::expected<void, std::string> check_text(std::string_view what, std::string_view text) {
  if (text.empty()) return std::unexpected(fmt::format("the {} is empty", what));
  if (!is_valid_utf8(text) || has_control_character(text)) {
    return std::unexpected(fmt::format("the {} cannot be written into a launcher", what));
  }
  return {};
}

// Only a leading space needs "\s"; later spaces are kept as they are, so " a b" becomes "\sa b".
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

// For example, a$b% becomes "a\$b%%", quotes included.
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

std::optional<std::map<std::string, std::string>> read_entry(std::string_view text) {
  std::map<std::string, std::string> values;
  bool found = false;
  bool in_group = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline is taken whole, and this empties text and ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // CRLF line ends are accepted by dropping the carriage return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each group header switches reading on or off. found remembers that the group was seen at
      // least once, so an empty group gives an empty map rather than none, and a repeated
      // "[Desktop Entry]" group is read again and overwrites earlier keys.
      in_group = line == "[Desktop Entry]";
      found = found || in_group;
      continue;
    }
    if (!in_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key.empty() || key.find('[') != std::string_view::npos) continue;
    values[std::string(key)] = unescape_value(value);
  }
  if (!found) return std::nullopt;
  return values;
}

std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  bool in_argument = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Runs of spaces produce no empty arguments; only in_argument decides whether a word is
    // pushed, so a lone "" still gives one empty argument.
    if (c == ' ') {
      if (in_argument) args.push_back(std::move(current));
      current.clear();
      in_argument = false;
    } else if (c == '"') {
      in_argument = true;
      // Scans to the closing quote; text right after it, as in "a"b, continues the same argument
      // because in_argument stays true.
      for (++i;; ++i) {
        if (i == exec.size()) return std::nullopt;  // the quote is never closed
        const char q = exec[i];
        if (q == '"') break;
        if (q == '\\') {
          if (i + 1 == exec.size()) return std::nullopt;
          const char e = exec[++i];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
          current += e;
        } else if (q == '%') {
          // Inside quotes only "%%" is accepted; a lone "%" or a field code such as "%f" refuses
          // the whole line.
          if (i + 1 == exec.size() || exec[i + 1] != '%') return std::nullopt;
          current += '%';
          ++i;
        } else {
          current += q;
        }
      }
    } else if (c == '%') {
      if (i + 1 == exec.size() || exec[i + 1] != '%') return std::nullopt;
      in_argument = true;
      current += '%';
      ++i;
    } else {
      in_argument = true;
      current += c;
    }
  }
  if (in_argument) args.push_back(std::move(current));
  return args;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text,
                                            mode_t mode, bool replace) {
  // A bare file name is written in the current folder.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  // A hidden name in the target's own folder, such as ".app.desktop.4242.7.tmp", so the rename
  // stays within one file system.
  const fs::path temp = folder / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                             temp_counter.fetch_add(1));
  // O_EXCL together with O_NOFOLLOW refuses an existing file or link at the temporary name instead
  // of writing through it.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(files::os_error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(files::os_error_text(err));
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so the target name never shows a partly written file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();

  int rc = 0;
  if (replace) {
    rc = ::rename(temp.c_str(), path.c_str());
  } else {
    // RENAME_NOREPLACE fails with EEXIST instead of replacing an existing target.
    rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link refuses an existing name too.
      rc = ::link(temp.c_str(), path.c_str());
      // errno is saved across unlink so that the link's own error is the one reported.
      const int err = errno;
      ::unlink(temp.c_str());
      errno = err;
    }
  }
  if (rc != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    // Something appeared at the path meanwhile: it is left as it is.
    if (!replace && err == EEXIST) return {};
    return std::unexpected(files::os_error_text(err));
  }
  // Folder fsync is best effort: a failure to open or sync the folder is ignored and success is
  // still answered.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace vm::platform::desktop_entry
