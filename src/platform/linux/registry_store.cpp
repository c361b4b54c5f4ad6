/*
 * Keeps registry keys and values as files below a root folder: one folder per hive, one subfolder
 * per key named by escape_name, and one regular file per value named "@" plus the escaped name.
 * Each value file holds a type tag line followed by a body. Names are matched without regard to
 * ASCII letter case through list_entries, which also hides dot files and links. Reads take no
 * lock. Every change first takes an exclusive flock on the root's ".lock" file, then walks the key
 * with open_key. Values are written to a hidden temporary file that is synced and renamed into
 * place, after which the folder is synced. delete_tree renames the key to a hidden ".trash." name
 * before removing it. system_registry returns one static store at default_root.
 */
#include "platform/linux/registry_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/ascii.hpp"
#include "platform/environment.hpp"

namespace vm::platform {
namespace {

// parse_key and check_value_name compare this against the escaped on-disk name, not the name as
// given.
constexpr std::size_t kMaxFileName = 255;                     // NAME_MAX of the file systems we use
// 16 << 20 is 16777216 bytes; write_value refuses value data larger than this.
constexpr std::size_t kMaxValueData = std::size_t{16} << 20;  // refused on write
// Hex spends two characters per byte, with 64 more for the tag line: 33554496. read_file_at treats
// any bigger file as damaged.
constexpr std::size_t kMaxValueFile = 2 * kMaxValueData + 64;  // hex doubles the size
// The leading '.' keeps list_entries from ever counting the lock file as a key or a value.
constexpr std::string_view kLockFile = ".lock";

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so only one object ever closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      // The old descriptor is closed first; the self check keeps a self-move from closing the
      // descriptor it is about to keep.
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing, so the caller can close it and check the result.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The message text comes from the standard generic error category.
std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// NotFound matters most here: callers test for it to turn a missing folder or file into a "not
// found" answer instead of a failure.
RegistryErrc errc_from_errno(int e) {
  switch (e) {
    case ENOENT:
      return RegistryErrc::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return RegistryErrc::AccessDenied;
    case ENAMETOOLONG:
      return RegistryErrc::InvalidArgument;
    default:
      return RegistryErrc::Io;
  }
}

// sys_error(EACCES, "cannot read X") gives AccessDenied and the text "cannot read X: " followed by
// the system's text for EACCES.
RegistryError sys_error(int e, std::string_view what) {
  return {errc_from_errno(e), fmt::format("{}: {}", what, errno_text(e))};
}

std::unexpected<RegistryError> fail(RegistryErrc code, std::string message) {
  return std::unexpected(RegistryError{code, std::move(message)});
}

std::unexpected<RegistryError> fail_errno(int e, std::string_view what) {
  return std::unexpected(sys_error(e, what));
}

// ---- names ------------------------------------------------------------------------------------

bool needs_escape(unsigned char c) {
  // '/' would split the name, '%' must be escaped so unescape_name can reverse the result exactly,
  // and control bytes and DEL are kept out of file names. Bytes of 0x80 and above pass unchanged,
  // so UTF-8 stays readable.
  return c == '%' || c == '/' || c < 0x20 || c == 0x7F;
}

// A name as a file-name part: '%', '/' and control bytes become "%XX" (upper-case hex).
// For key folders a leading '.' or '@' is escaped too, so that key folders never look like the
// store's own dot files or like value files.
std::string escape_name(std::string_view name, bool key) {
  // Examples: "a/b" gives "a%2Fb"; a key ".cfg" gives "%2Ecfg"; a value "@v" is not escaped but
  // gets the "@" prefix, becoming "@@v".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (needs_escape(c) || (key && i == 0 && (c == '.' || c == '@'))) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reverse of escape_name; a '%' not followed by two hex digits stands for itself.
std::string unescape_name(std::string_view file) {
  std::string out;
  out.reserve(file.size());
  for (std::size_t i = 0; i < file.size(); ++i) {
    // "%2F" gives "/", while "%zz" and a trailing "%4" stay as they are. Hex is read in either
    // letter case.
    if (file[i] == '%' && i + 2 < file.size() && hex_digit(file[i + 1]) >= 0 &&
        hex_digit(file[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(file[i + 1]) * 16 + hex_digit(file[i + 2])));
      i += 2;
    } else {
      out.push_back(file[i]);
    }
  }
  return out;
}

std::string key_file_name(std::string_view name) {
  return escape_name(name, true);
}
std::string value_file_name(std::string_view name) {
  return "@" + escape_name(name, false);
}

// Holds the names as given (unescaped); text() joins them behind the hive name with backslashes,
// so hive H with parts {A, B} reads "H\A\B".
struct KeyPath {
  Hive hive;
  std::vector<std::string> parts;

  std::string text() const {
    std::string out(hive_name(hive));
    for (const auto& p : parts) out += "\\" + p;
    return out;
  }
  std::string value_text(std::string_view name) const {
    // An empty value name is the key's default value and is shown as "(default)".
    return fmt::format("{}\\{}", text(), name.empty() ? std::string_view("(default)") : name);
  }
};

// Splits on backslashes: "A\B" gives {A, B}, and an empty key means the hive itself with no parts.
// A doubled, leading or trailing backslash makes an empty part, which is refused.
RegistryResult<KeyPath> parse_key(Hive hive, std::string_view key) {
  KeyPath path{hive, {}};
  if (key.empty()) return path;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = key.find('\\', start);
    std::string_view part = key.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (part.empty()) {
      return fail(RegistryErrc::InvalidArgument,
                  fmt::format("invalid registry key path \"{}\": empty name", key));
    }
    if (part.find('\0') != std::string_view::npos) {
      return fail(RegistryErrc::InvalidArgument,
                  fmt::format("invalid registry key path \"{}\": NUL in a name", key));
    }
    if (key_file_name(part).size() > kMaxFileName) {
      return fail(RegistryErrc::InvalidArgument,
                  fmt::format("invalid registry key path \"{}\": name too long", key));
    }
    path.parts.emplace_back(part);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return path;
}

// An empty name is allowed and maps to the file "@"; the length check counts the "@" prefix and
// any escapes.
RegistryResult<void> check_value_name(const KeyPath& path, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return fail(RegistryErrc::InvalidArgument,
                fmt::format("invalid registry value name under {}: NUL in the name", path.text()));
  }
  if (value_file_name(name).size() > kMaxFileName) {
    return fail(RegistryErrc::InvalidArgument,
                fmt::format("invalid registry value name under {}: name too long", path.text()));
  }
  return {};
}

// ---- value files ------------------------------------------------------------------------------

std::string to_hex(const std::vector<std::uint8_t>& data) {
  // Two lower-case digits per byte: {0x0A, 0xFF} gives "0aff".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Blanks are skipped anywhere, so "0a ff\n" gives {0x0A, 0xFF}. An odd count of digits or any
// other character gives none, and empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// A decimal number, or hexadecimal after "0x", no greater than `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  text = trim(text);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec != std::errc() || end != text.data() + text.size() || n > max) return std::nullopt;
  return n;
}

// Whether the text is valid UTF-8 without NUL, so that it goes through REG_SZ unchanged.
bool plain_text(std::string_view text) {
  // Text counts as plain only when a string value built from it reads back as the same text, so
  // decoding never silently changes bytes.
  if (text.find('\0') != std::string_view::npos) return false;
  return RegistryValue::string(text).as_string() == text;
}

// Each type gets its readable form only when decoding that form would rebuild the same value;
// otherwise the value falls back to "raw <type number>" plus hex, which keeps every byte.
// Examples: dword 5 gives "dword\n5\n", and a string "hi" gives "sz\nhi" with no trailing newline.
std::string encode_value_file(const RegistryValue& value) {
  const ValueType type = value.type();
  const auto& data = value.data();
  switch (type) {
    case ValueType::String:
    case ValueType::ExpandString: {
      const std::string text = *value.as_string();
      // Rebuilding the value from its text and comparing it checks that the stored bytes are
      // exactly what that text would produce.
      const RegistryValue again = type == ValueType::String ? RegistryValue::string(text)
                                                            : RegistryValue::expand_string(text);
      if (text.find('\0') == std::string::npos && again == value) {
        return fmt::format("{}\n{}", type == ValueType::String ? "sz" : "expand_sz", text);
      }
      break;
    }
    case ValueType::MultiString: {
      const auto items = *value.as_multi_string();
      // Items sit one per line, so an item holding a newline could not be told apart from two
      // items.
      const bool lines_ok = std::ranges::none_of(
          items, [](const std::string& s) { return s.find('\n') != std::string::npos; });
      if (lines_ok && RegistryValue::multi_string(items) == value) {
        std::string out = "multi_sz\n";
        for (const auto& item : items) out += item + "\n";
        return out;
      }
      break;
    }
    case ValueType::Dword:
      // A dword whose data is not exactly 4 bytes, or a qword not 8, falls through to raw.
      if (data.size() == 4) return fmt::format("dword\n{}\n", *value.as_dword());
      break;
    case ValueType::Qword:
      if (data.size() == 8) return fmt::format("qword\n{}\n", *value.as_qword());
      break;
    case ValueType::Binary:
      return fmt::format("binary\n{}\n", to_hex(data));
    default:
      break;
  }
  return fmt::format("raw {}\n{}\n", static_cast<std::uint32_t>(type), to_hex(data));
}

// The first line, trimmed, is the tag; the rest is the body. For "sz" the body is taken verbatim,
// with any trailing newline kept.
RegistryResult<RegistryValue> decode_value_file(std::string_view content, std::string_view where) {
  auto damaged = [&](std::string_view why) {
    return fail(RegistryErrc::InvalidData,
                fmt::format("damaged registry value {}: {}", where, why));
  };
  const std::size_t nl = content.find('\n');
  const std::string_view tag = trim(content.substr(0, nl));
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);

  if (tag == "sz" || tag == "expand_sz") {
    if (!plain_text(body)) return damaged("the text is not valid UTF-8");
    return tag == "sz" ? RegistryValue::string(body) : RegistryValue::expand_string(body);
  }
  if (tag == "multi_sz") {
    std::vector<std::string> items;
    std::string_view rest = body;
    // Each newline ends one item without starting another, so "a\nb\n" gives {"a", "b"} and
    // "a\n\nb\n" gives {"a", "", "b"}.
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view item = rest.substr(0, end);
      if (!plain_text(item)) return damaged("a line is not valid UTF-8");
      items.emplace_back(item);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return RegistryValue::multi_string(items);
  }
  if (tag == "dword") {
    const auto n = parse_number(body, std::numeric_limits<std::uint32_t>::max());
    if (!n) return damaged("not a 32-bit number");
    return RegistryValue::dword(static_cast<std::uint32_t>(*n));
  }
  if (tag == "qword") {
    const auto n = parse_number(body, std::numeric_limits<std::uint64_t>::max());
    if (!n) return damaged("not a 64-bit number");
    return RegistryValue::qword(*n);
  }
  if (tag == "binary") {
    auto bytes = from_hex(body);
    if (!bytes) return damaged("not an even count of hex digits");
    return RegistryValue::binary(std::move(*bytes));
  }
  if (tag.starts_with("raw ")) {
    const std::string_view number = trim(tag.substr(4));
    // The type number must be plain decimal; this refuses "0x" forms that parse_number would
    // otherwise accept.
    const bool decimal = std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
    const auto code = parse_number(number, std::numeric_limits<std::uint32_t>::max());
    if (!decimal || !code) return damaged("bad type number");
    auto bytes = from_hex(body);
    if (!bytes) return damaged("not an even count of hex digits");
    return RegistryValue::raw(static_cast<ValueType>(*code), std::move(*bytes));
  }
  return damaged("unknown type tag");
}

// ---- folders ----------------------------------------------------------------------------------

enum class Kind { Key, Value };

// The file name keeps the "@" prefix and the escapes; the registry name has both removed.
struct Entry {
  std::string file;  // the name on disk
  std::string name;  // the registry name
};

RegistryResult<Fd> open_dir_at(int dirfd, const std::string& file, std::string_view where) {
  // With O_NOFOLLOW, a link standing where a key folder should be makes the open fail instead of
  // leading elsewhere.
  const int fd = ::openat(dirfd, file.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno, fmt::format("cannot open registry key {}", where));
  return Fd(fd);
}

// The keys or values a folder holds: the entries of the right kind (real folders for keys,
// regular files for values; links and the store's dot files never count). When two entries
// differ only in letter case, the one that sorts first byte for byte hides the other. Sorted by
// the case-folded name, then byte for byte.
RegistryResult<std::vector<Entry>> list_entries(int dirfd, Kind kind, std::string_view where) {
  // The copy is what closedir closes, leaving the caller's descriptor open. Because the copy
  // shares the caller's read position, rewinddir starts the listing from the beginning.
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail_errno(errno, fmt::format("cannot list registry key {}", where));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dup);
    return fail_errno(e, fmt::format("cannot list registry key {}", where));
  }
  ::rewinddir(dir);
  std::vector<Entry> entries;
  int read_error = 0;
  while (true) {
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      read_error = errno;
      break;
    }
    const std::string_view file = d->d_name;
    // Skips ".", "..", the lock file and the hidden ".tmp." and ".trash." files.
    if (file.empty() || file[0] == '.') continue;
    // Key folders never start with '@' because escape_name escapes it, so the first byte alone
    // decides the kind.
    const bool value_name = file[0] == '@';
    if (value_name != (kind == Kind::Value)) continue;
    unsigned char type = d->d_type;
    // Some file systems leave d_type unknown; fstatat without following links then decides, and
    // anything neither folder nor regular file is dropped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != (kind == Kind::Key ? DT_DIR : DT_REG)) continue;
    entries.push_back(
        {std::string(file), unescape_name(kind == Kind::Value ? file.substr(1) : file)});
  }
  ::closedir(dir);
  if (read_error != 0)
    return fail_errno(read_error, fmt::format("cannot list registry key {}", where));

  // Sorted by folded name, then by file name, so the first of each folded name is the one that
  // sorts first byte for byte.
  std::vector<std::pair<std::string, Entry>> keyed;
  keyed.reserve(entries.size());
  // Example: files "Foo" and "foo" both fold to "foo". "Foo" sorts first because 'F' (0x46) is
  // below 'f' (0x66), so "Foo" is kept and "foo" is hidden.
  for (auto& e : entries) keyed.emplace_back(ascii_lower(e.name), std::move(e));
  std::ranges::sort(keyed, [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.file) < std::tie(b.first, b.second.file);
  });
  std::vector<Entry> out;
  out.reserve(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i == 0 || keyed[i].first != keyed[i - 1].first) out.push_back(std::move(keyed[i].second));
  }
  return out;
}

// The file name of the key or value called `name` (letter case aside), or none.
RegistryResult<std::optional<std::string>> find_entry(int dirfd, Kind kind, std::string_view name,
                                                      std::string_view where) {
  // The folder is listed in full for each lookup, so the case folding and hiding rules are the
  // same as in listings.
  auto entries = list_entries(dirfd, kind, where);
  if (!entries) return std::unexpected(entries.error());
  const std::string wanted = ascii_lower(name);
  for (auto& e : *entries) {
    if (ascii_lower(e.name) == wanted) return std::optional<std::string>(std::move(e.file));
  }
  return std::optional<std::string>();
}

RegistryResult<void> sync_dir(int dirfd, std::string_view where) {
  // Some file systems cannot fsync a folder and report EINVAL; that counts as success.
  if (::fsync(dirfd) != 0 && errno != EINVAL) {
    return fail_errno(errno, fmt::format("cannot sync registry key {}", where));
  }
  return {};
}

RegistryResult<void> make_dir_at(int dirfd, const std::string& file, std::string_view where) {
  // EEXIST counts as success, so an existing folder is reused. Only a newly made folder is synced
  // into its parent.
  if (::mkdirat(dirfd, file.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return fail_errno(errno, fmt::format("cannot create registry key {}", where));
  }
  return sync_dir(dirfd, where);
}

RegistryResult<std::string> read_file_at(int dirfd, const std::string& file,
                                         std::string_view where) {
  // O_NOFOLLOW refuses a link in place of a value file.
  const int raw = ::openat(dirfd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return fail_errno(errno, fmt::format("cannot read registry value {}", where));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail_errno(errno, fmt::format("cannot read registry value {}", where));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxValueFile) {
    return fail(RegistryErrc::InvalidData,
                fmt::format("damaged registry value {}: not a value file of a sane size", where));
  }
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno, fmt::format("cannot read registry value {}", where));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The size is checked again while reading, since the file may have grown after fstat.
    if (content.size() > kMaxValueFile) {
      return fail(RegistryErrc::InvalidData,
                  fmt::format("damaged registry value {}: not a value file of a sane size", where));
    }
  }
  return content;
}

std::string unique_hidden_name(std::string_view kind) {
  static std::atomic<unsigned long> counter{0};
  // Gives names like ".tmp.<pid>.<n>": the pid separates processes and the atomic counter
  // separates calls within one process. The leading dot hides the file from list_entries.
  return fmt::format(".{}.{}.{}", kind, ::getpid(), counter.fetch_add(1));
}

// Writes `content` to a temporary sibling, syncs it, renames it over `file` and syncs the folder.
RegistryResult<void> replace_file_at(int dirfd, const std::string& file, std::string_view content,
                                     std::string_view where) {
  // Runs under the write lock. Readers see either the old file or the new one, because the new
  // file is complete and synced before the rename moves it over the old name.
  const std::string tmp = unique_hidden_name("tmp");
  ::unlinkat(dirfd, tmp.c_str(), 0);  // a leftover of a writer that died; we hold the lock
  const int raw =
      ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail_errno(errno, fmt::format("cannot write registry value {}", where));
  Fd fd(raw);
  auto give_up = [&](int e) {
    fd.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return fail_errno(e, fmt::format("cannot write registry value {}", where));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return give_up(errno);
  // close is checked as well, since it can report a write error; on any failure the temporary file
  // is removed.
  if (::close(fd.release()) != 0) return give_up(errno);
  if (::renameat(dirfd, tmp.c_str(), dirfd, file.c_str()) != 0) return give_up(errno);
  // Syncing the folder makes the rename itself durable.
  return sync_dir(dirfd, where);
}

// Removes a folder and everything in it without following links.
int remove_tree_at(int dirfd, const std::string& file) {
  // ENOTDIR or ELOOP means a file or a link, which is unlinked rather than entered.
  const int raw = ::openat(dirfd, file.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOTDIR || errno == ELOOP)
      return ::unlinkat(dirfd, file.c_str(), 0) == 0 ? 0 : errno;
    return errno;
  }
  DIR* dir = ::fdopendir(raw);
  if (dir == nullptr) {
    const int e = errno;
    ::close(raw);
    return e;
  }
  int result = 0;
  // Children are collected before any removal, so the folder does not change while it is being
  // read.
  std::vector<std::pair<std::string, bool>> children;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    children.emplace_back(std::string(name), is_dir);
  }
  for (const auto& [name, is_dir] : children) {
    const int e = is_dir ? remove_tree_at(::dirfd(dir), name)
                         : (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0 ? 0 : errno);
    // Removal goes on past failures, and only the first error is returned; 0 means everything
    // went.
    if (e != 0 && result == 0) result = e;
  }
  ::closedir(dir);
  if (::unlinkat(dirfd, file.c_str(), AT_REMOVEDIR) != 0 && result == 0) result = errno;
  return result;
}

}  // namespace

// ---- the store --------------------------------------------------------------------------------

std::filesystem::path RegistryStore::default_root() {
  // A fixed folder name below the folder that xdg_config_folder returns.
  return xdg_config_folder() / "velmora-registry";
}

RegistryStore::RegistryStore() : root_(default_root()) {}

RegistryStore::RegistryStore(std::filesystem::path root) : root_(std::move(root)) {}

namespace {

// The folder of a key: the hive folder below the root, then one folder per name, each matched
// without regard to letter case. With `create`, missing folders are made (the caller holds the
// write lock).
RegistryResult<Fd> open_key(const std::filesystem::path& root, const KeyPath& path, bool create) {
  // A missing root reads as "key not found"; the root itself is never created here, since
  // lock_for_writing does that.
  const int raw = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) {
      return fail(RegistryErrc::NotFound, fmt::format("registry key not found: {}", path.text()));
    }
    return fail_errno(errno, fmt::format("cannot open the registry folder {}", root.string()));
  }
  Fd dir(raw);
  const std::string hive(hive_name(path.hive));
  if (create) {
    if (auto made = make_dir_at(dir.get(), hive, hive); !made) return std::unexpected(made.error());
  }
  auto next = open_dir_at(dir.get(), hive, hive);
  if (!next) {
    if (next.error().code == RegistryErrc::NotFound) {
      return fail(RegistryErrc::NotFound, fmt::format("registry key not found: {}", path.text()));
    }
    return std::unexpected(next.error());
  }
  dir = std::move(*next);
  KeyPath walked{path.hive, {}};
  for (const auto& part : path.parts) {
    walked.parts.push_back(part);
    const std::string where = walked.text();
    // Matching ignores letter case, and an existing folder keeps its on-disk name: asking for
    // "software" opens an existing "Software".
    auto found = find_entry(dir.get(), Kind::Key, part, where);
    if (!found) return std::unexpected(found.error());
    std::string file;
    if (*found) {
      file = **found;
    } else if (create) {
      // A new folder is named by escaping the name as the caller gave it.
      file = key_file_name(part);
      if (auto made = make_dir_at(dir.get(), file, where); !made) {
        return std::unexpected(made.error());
      }
    } else {
      return fail(RegistryErrc::NotFound, fmt::format("registry key not found: {}", path.text()));
    }
    auto opened = open_dir_at(dir.get(), file, where);
    if (!opened) {
      if (opened.error().code == RegistryErrc::NotFound) {
        return fail(RegistryErrc::NotFound, fmt::format("registry key not found: {}", path.text()));
      }
      return std::unexpected(opened.error());
    }
    dir = std::move(*opened);
  }
  return dir;
}

// Takes the store's write lock, creating the store's folder when needed. Released when the
// descriptor closes.
RegistryResult<Fd> lock_for_writing(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    // An error here is ignored; the mkdir that follows reports a folder that cannot be made.
    std::filesystem::create_directories(root.parent_path(), ec);
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail_errno(errno, fmt::format("cannot create the registry folder {}", root.string()));
    }
  }
  const std::string lock_path = (root / kLockFile).string();
  int raw = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A lock file we may not write still serves for flock; the change itself will tell whether
    // it is allowed.
    raw = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (raw < 0) return fail_errno(errno, fmt::format("cannot open the registry lock {}", lock_path));
  Fd fd(raw);
  // Blocks until any other writer lets go, retrying when a signal interrupts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return fail_errno(errno, fmt::format("cannot lock the registry {}", lock_path));
    }
  }
  return fd;
}

}  // namespace

// Takes no lock: each value file is replaced by rename, so the open sees one whole version.
RegistryResult<RegistryValue> RegistryStore::read_value(Hive hive, std::string_view key,
                                                        std::string_view name) const {
  auto path = parse_key(hive, key);
  if (!path) return std::unexpected(path.error());
  if (auto ok = check_value_name(*path, name); !ok) return std::unexpected(ok.error());
  const std::string where = path->value_text(name);
  auto dir = open_key(root_, *path, false);
  if (!dir) {
    // A hive whose folder does not exist yet reports a missing value rather than a missing key.
    if (dir.error().code == RegistryErrc::NotFound && path->parts.empty()) {
      return fail(RegistryErrc::NotFound, fmt::format("registry value not found: {}", where));
    }
    return std::unexpected(dir.error());
  }
  auto file = find_entry(dir->get(), Kind::Value, name, path->text());
  if (!file) return std::unexpected(file.error());
  if (!*file)
    return fail(RegistryErrc::NotFound, fmt::format("registry value not found: {}", where));
  auto content = read_file_at(dir->get(), **file, where);
  if (!content) {
    if (content.error().code == RegistryErrc::NotFound) {  // deleted since the folder was listed
      return fail(RegistryErrc::NotFound, fmt::format("registry value not found: {}", where));
    }
    return std::unexpected(content.error());
  }
  return decode_value_file(*content, where);
}

RegistryResult<bool> RegistryStore::key_exists(Hive hive, std::string_view key) const {
  auto path = parse_key(hive, key);
  if (!path) return std::unexpected(path.error());
  if (path->parts.empty()) return true;  // a hive always exists
  auto dir = open_key(root_, *path, false);
  if (dir) return true;
  if (dir.error().code == RegistryErrc::NotFound) return false;
  return std::unexpected(dir.error());
}

namespace {

// The names of a key's subkeys or values; a hive with no key yet has none.
RegistryResult<std::vector<std::string>> list_names(const std::filesystem::path& root, Hive hive,
                                                    std::string_view key, Kind kind) {
  // Every error except a missing folder for the hive itself is passed on.
  auto path = parse_key(hive, key);
  if (!path) return std::unexpected(path.error());
  auto dir = open_key(root, *path, false);
  if (!dir) {
    if (dir.error().code == RegistryErrc::NotFound && path->parts.empty()) {
      return std::vector<std::string>();
    }
    return std::unexpected(dir.error());
  }
  auto entries = list_entries(dir->get(), kind, path->text());
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

}  // namespace

RegistryResult<std::vector<std::string>> RegistryStore::subkeys(Hive hive,
                                                                std::string_view key) const {
  return list_names(root_, hive, key, Kind::Key);
}

RegistryResult<std::vector<std::string>> RegistryStore::value_names(Hive hive,
                                                                    std::string_view key) const {
  return list_names(root_, hive, key, Kind::Value);
}

// Runs under the write lock; creating a key that already exists succeeds.
RegistryResult<void> RegistryStore::create_key(Hive hive, std::string_view key) {
  auto path = parse_key(hive, key);
  if (!path) return std::unexpected(path.error());
  auto lock = lock_for_writing(root_);
  if (!lock) return std::unexpected(lock.error());
  auto dir = open_key(root_, *path, true);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

RegistryResult<void> RegistryStore::write_value(Hive hive, std::string_view key,
                                                std::string_view name, const RegistryValue& value) {
  auto path = parse_key(hive, key);
  if (!path) return std::unexpected(path.error());
  if (auto ok = check_value_name(*path, name); !ok) return std::unexpected(ok.error());
  const std::string where = path->value_text(name);
  // Oversized data is refused before the lock is taken or any file is touched.
  if (value.data().size() > kMaxValueData) {
    return fail(
        RegistryErrc::InvalidArgument,
        fmt::format("registry value {} is too large ({} bytes)", where, value.data().size()));
  }
  const std::string content = encode_value_file(value);
  auto lock = lock_for_writing(root_);
  if (!lock) return std::unexpected(lock.error());
  // Values directly in a hive need the hive folder, which always exists for a caller.
  auto dir = open_key(root_, *path, path->parts.empty());
  // Below the hive the key must already exist; a missing key gives NotFound, so create_key has to
  // come first.
  if (!dir) return std::unexpected(dir.error());
  auto existing = find_entry(dir->get(), Kind::Value, name, path->text());
  if (!existing) return std::unexpected(existing.error());
  // An existing file is reused whatever its case: writing "path" when "@Path" exists rewrites
  // "@Path" and keeps that name.
  const std::string file = *existing ? **existing : value_file_name(name);
  return replace_file_at(dir->get(), file, content, where);
}

RegistryResult<void> RegistryStore::delete_value(Hive hive, std::string_view key,
                                                 std::string_view name) {
  auto path = parse_key(hive, key);
  if (!path) return std::unexpected(path.error());
  if (auto ok = check_value_name(*path, name); !ok) return std::unexpected(ok.error());
  const std::string where = path->value_text(name);
  auto lock = lock_for_writing(root_);
  if (!lock) return std::unexpected(lock.error());
  auto dir = open_key(root_, *path, false);
  if (!dir) {
    if (dir.error().code == RegistryErrc::NotFound && path->parts.empty()) {
      return fail(RegistryErrc::NotFound, fmt::format("registry value not found: {}", where));
    }
    return std::unexpected(dir.error());
  }
  auto file = find_entry(dir->get(), Kind::Value, name, path->text());
  if (!file) return std::unexpected(file.error());
  if (!*file)
    return fail(RegistryErrc::NotFound, fmt::format("registry value not found: {}", where));
  // Only the file entry is removed, under the lock; the folder is synced afterwards so the removal
  // lasts.
  if (::unlinkat(dir->get(), (*file)->c_str(), 0) != 0) {
    return fail_errno(errno, fmt::format("cannot delete registry value {}", where));
  }
  return sync_dir(dir->get(), path->text());
}

RegistryResult<void> RegistryStore::delete_tree(Hive hive, std::string_view key) {
  auto path = parse_key(hive, key);
  if (!path) return std::unexpected(path.error());
  // An empty key path means the hive itself, which this refuses to delete.
  if (path->parts.empty()) {
    return fail(RegistryErrc::InvalidArgument,
                fmt::format("refusing to delete the whole hive {}", hive_name(hive)));
  }
  const std::string where = path->text();
  auto lock = lock_for_writing(root_);
  if (!lock) return std::unexpected(lock.error());
  KeyPath parent = *path;
  // The parent's folder is what holds the key's entry, so that is the folder opened.
  parent.parts.pop_back();
  auto dir = open_key(root_, parent, false);
  if (!dir) {
    if (dir.error().code == RegistryErrc::NotFound) {
      return fail(RegistryErrc::NotFound, fmt::format("registry key not found: {}", where));
    }
    return std::unexpected(dir.error());
  }
  auto file = find_entry(dir->get(), Kind::Key, path->parts.back(), where);
  if (!file) return std::unexpected(file.error());
  if (!*file) return fail(RegistryErrc::NotFound, fmt::format("registry key not found: {}", where));

  // Out of sight first, in one step: from here on the key no longer exists for anybody.
  const std::string trash = unique_hidden_name("trash");
  if (::renameat(dir->get(), (*file)->c_str(), dir->get(), trash.c_str()) != 0) {
    return fail_errno(errno, fmt::format("cannot delete registry key {}", where));
  }
  if (auto synced = sync_dir(dir->get(), where); !synced) return synced;
  // The key is gone; a folder that cannot be removed completely stays hidden and is removed by
  // a later delete in the same key.
  std::vector<std::string> leftovers{trash};
  // Also picks up older ".trash." folders in the same parent left by earlier deletes that could
  // not finish.
  if (const int dup = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0); dup >= 0) {
    if (DIR* d = ::fdopendir(dup)) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n.starts_with(".trash.") && n != trash) leftovers.emplace_back(n);
      }
      ::closedir(d);
    } else {
      ::close(dup);
    }
  }
  // Errors are ignored: once the rename is synced the call succeeds, and whatever stays behind is
  // hidden.
  for (const auto& name : leftovers) remove_tree_at(dir->get(), name);
  return {};
}

}  // namespace vm::platform

namespace vm::platform {

Registry& system_registry() {
  // Built on the first call at default_root and shared by every caller after that.
  static RegistryStore store;
  return store;
}

}  // namespace vm::platform
