/*
 * Pure string rules for placing archive entries on disk. Entry names are split into safe
 * components, and the program's own working names are built and recognised. Names are keyed the
 * way Windows compares them, through a small UTF-8 decoder and case fold. WindowsNameTree keeps
 * one node per folder and key, so later paths are checked against all earlier ones.
 */
#include "install/zip_names.hpp"

#include "base/ascii.hpp"

namespace vm::install {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool only_dots_and_spaces(std::string_view s) {
  return s.find_first_not_of(". ") == std::string_view::npos;
}

// One UTF-8 sequence at `i`; invalid bytes come back as themselves (code point -1).
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// Only the lead byte's length and continuation bytes are checked. A sequence that is cut short or
// malformed gives a one-byte invalid result, so the caller advances by one byte.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0, 1, false};
  }
  if (i + len > s.size()) return {0, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Maps a capital letter to its small one within the ranges shown, for example 'A' (0x41) to 0x61
// and 0xC0 to 0xE0. 0xD7 is skipped because it is the multiplication sign.
char32_t fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // In these Latin Extended-A runs capitals are even and small letters odd, so setting bit 0 folds
  // them.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  // In these runs capitals are odd, so they become the following even code point.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  // 0x3A2 is skipped because it has no character assigned.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // Cyrillic 0x400–0x40F fold to 0x450–0x45F.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

bool is_placeable_name(std::string_view name) {
  // Rejects the prefixes on their own as well, since a bare prefix starts with itself.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return !name.starts_with(kStagingPrefix) && !name.starts_with(kReplacedPrefix);
}

std::string staging_name(std::string_view slug) {
  return std::string(kStagingPrefix) + std::string(slug);
}

std::string set_aside_name(std::string_view name) {
  return std::string(kReplacedPrefix) + std::string(name);
}

std::optional<std::string> set_aside_original(std::string_view file_name) {
  // A bare prefix names no item.
  if (!file_name.starts_with(kReplacedPrefix) || file_name.size() == kReplacedPrefix.size()) {
    return std::nullopt;
  }
  return std::string(file_name.substr(kReplacedPrefix.size()));
}

std::optional<std::vector<std::string>> enclosed_path(std::string_view name) {
  if (!name.empty() && is_separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The `<=` also visits the empty piece after a trailing separator, which is then dropped.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // Windows would trim such a component to "." or "..", so it could leave the folder.
      if (only_dots_and_spaces(part)) return std::nullopt;  // "..", "...", ". ." and the like
      if (part.find(':') != std::string_view::npos) return std::nullopt;
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

bool is_folder_entry(std::string_view name) {
  return !name.empty() && is_separator(name.back());
}

bool is_symlink_entry(std::uint8_t host_system, std::uint32_t external_attributes) {
  constexpr std::uint8_t kMsDos = 0;
  constexpr std::uint32_t kTypeMask = 0170000;
  constexpr std::uint32_t kSymlink = 0120000;
  if (host_system == kMsDos) return false;
  // The Unix mode sits in the high 16 bits; the file-type bits equal to the symlink type mark a
  // link.
  return ((external_attributes >> 16) & kTypeMask) == kSymlink;
}

std::string windows_name_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const Decoded d = decode_at(name, i);
    if (d.valid) {
      encode(fold(d.cp), out);
    } else {
      // Invalid bytes are kept as they are, so different malformed names keep different keys.
      out += name[i];
    }
    i += d.len;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

bool is_reserved_device_name(std::string_view name) {
  // Only the part before the first dot counts, with its trailing spaces dropped: "CON .txt" gives
  // "con".
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string lower = ascii_lower(base);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

// Walks from the root (id 0) one folder at a time. Each new node gets the next id, starting at 1,
// so ids never repeat.
std::optional<std::size_t> WindowsNameTree::add(const std::vector<std::string>& parts, bool file) {
  std::size_t folder = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool names_file = file && i + 1 == parts.size();
    // For example, after "Foo/a", adding "FOO/b" finds the key "foo" under the root with another
    // spelling and answers 0.
    const auto [it, added] = nodes_.try_emplace({folder, windows_name_key(parts[i])},
                                                Node{nodes_.size() + 1, parts[i], names_file});
    // A second file at the same path is refused even with the same spelling.
    if (!added && (it->second.spelling != parts[i] || (names_file && it->second.file))) return i;
    folder = it->second.id;
  }
  return std::nullopt;
}

}  // namespace vm::install
