/*
 * Converts registry values between the program's UTF-8 text and numbers and the byte layout
 * Windows keeps, and builds hive names, type names and WOW6432Node paths. The string constructors
 * decode UTF-8 with decode_utf8 and write UTF-16LE units with a NUL after each string. The string
 * readers reverse this through utf16_to_utf8. Numbers are stored and read little-endian, except
 * REG_DWORD_BIG_ENDIAN. No state is shared; every function works only on its arguments.
 */
#include "platform/registry.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace vm::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8 into code points; every byte that does not start a valid sequence (overlong
// forms, surrogates and values above U+10FFFF included) gives one U+FFFD.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // A string never decodes to more code points than it has bytes, so this reserve is enough.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // len stays 0 for a continuation byte (0x80–0xBF) or a byte of 0xF8 and up, and the check
    // below then rejects it.
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // A sequence cut off by the end of the text fails here without reading past n.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    // Rejects overlong forms by the minimum for their length. For example, C0 80 builds cp 0,
    // which is below min 0x80, so it becomes U+FFFD.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(kReplacement);
      // The decoder moves on by one byte only, so each continuation byte after a bad lead gives
      // its own U+FFFD. C0 80 therefore yields two.
      ++i;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_unit(std::vector<std::uint8_t>& out, std::uint16_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Appends the text as UTF-16LE followed by one NUL unit.
void append_utf16z(std::vector<std::uint8_t>& out, std::string_view text) {
  for (char32_t cp : decode_utf8(text)) {
    // decode_utf8 never returns surrogates, so only code points of U+10000 and up need a pair.
    // U+1F600 becomes 0xF600, then D83D (0xD800|0x3D) and DE00 (0xDC00|0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_unit(out, static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
      append_unit(out, static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      append_unit(out, static_cast<std::uint16_t>(cp));
    }
  }
  append_unit(out, 0);
}

// UTF-16LE data to UTF-8: a trailing odd byte is ignored, trailing NUL units are dropped,
// unpaired surrogates become U+FFFD. Inner NUL units stay as NUL bytes.
std::string utf16_to_utf8(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint16_t> units;
  units.reserve(data.size() / 2);
  // A final odd byte is skipped because i + 1 must still be inside the data.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    // Only a high unit followed directly by a low unit combines. D83D DE00 gives 0x10000 +
    // (0x3D<<10 | 0x200) = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out,
                  0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (units[i + 1] - 0xDC00)));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::string_view hive_name(Hive hive) {
  // Any Hive other than CurrentUser is named HKLM.
  return hive == Hive::CurrentUser ? "HKCU" : "HKLM";
}

std::optional<Hive> parse_hive(std::string_view text) {
  if (text == "HKCU") return Hive::CurrentUser;
  if (text == "HKLM") return Hive::LocalMachine;
  return std::nullopt;
}

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::None:
      return "None";
    case ValueType::String:
      return "String";
    case ValueType::ExpandString:
      return "ExpandString";
    case ValueType::Binary:
      return "Binary";
    case ValueType::Dword:
      return "DWord";
    case ValueType::MultiString:
      return "MultiString";
    case ValueType::Qword:
      return "QWord";
    default:
      return "Unknown";
  }
}

RegistryValue RegistryValue::string(std::string_view text) {
  std::vector<std::uint8_t> data;
  append_utf16z(data, text);
  return {ValueType::String, std::move(data)};
}

RegistryValue RegistryValue::expand_string(std::string_view text) {
  std::vector<std::uint8_t> data;
  append_utf16z(data, text);
  return {ValueType::ExpandString, std::move(data)};
}

RegistryValue RegistryValue::multi_string(const std::vector<std::string>& items) {
  std::vector<std::uint8_t> data;
  for (const auto& item : items) append_utf16z(data, item);
  // This closes the list. An empty list is just this one NUL unit, two zero bytes.
  append_unit(data, 0);
  return {ValueType::MultiString, std::move(data)};
}

RegistryValue RegistryValue::dword(std::uint32_t number) {
  std::vector<std::uint8_t> data(4);
  // The least significant byte comes first, so 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(number >> (8 * i));
  return {ValueType::Dword, std::move(data)};
}

RegistryValue RegistryValue::qword(std::uint64_t number) {
  std::vector<std::uint8_t> data(8);
  for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(number >> (8 * i));
  return {ValueType::Qword, std::move(data)};
}

RegistryValue RegistryValue::binary(std::vector<std::uint8_t> bytes) {
  return {ValueType::Binary, std::move(bytes)};
}

RegistryValue RegistryValue::raw(ValueType type, std::vector<std::uint8_t> bytes) {
  return {type, std::move(bytes)};
}

std::optional<std::string> RegistryValue::as_string() const {
  if (type_ != ValueType::String && type_ != ValueType::ExpandString) return std::nullopt;
  return utf16_to_utf8(data_);
}

std::optional<std::vector<std::string>> RegistryValue::as_multi_string() const {
  if (type_ != ValueType::MultiString) return std::nullopt;
  const std::string all = utf16_to_utf8(data_);
  std::vector<std::string> items;
  if (all.empty()) return items;
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = all.find('\0', start);
    // The text between NULs makes one item, and the text after the last NUL makes the final one.
    // "a\0\0b" gives "a", "" and "b".
    items.push_back(all.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return items;
}

std::optional<std::string> RegistryValue::as_text() const {
  if (type_ == ValueType::MultiString) {
    std::string all = utf16_to_utf8(data_);
    // Trailing NULs are already gone, so only separators between items turn into newlines.
    std::ranges::replace(all, '\0', '\n');
    return all;
  }
  return as_string();
}

std::optional<std::uint32_t> RegistryValue::as_dword() const {
  // The size is checked for every type first. A 4-byte value of another type still reaches the
  // final branch and gets none.
  if (data_.size() != 4) return std::nullopt;
  std::uint32_t n = 0;
  if (type_ == ValueType::Dword) {
    // Reading from byte 3 down rebuilds 78 56 34 12 as 0x12345678. The big-endian branch reads 0
    // to 3 instead.
    for (int i = 3; i >= 0; --i) n = (n << 8) | data_[i];
  } else if (type_ == ValueType::DwordBigEndian) {
    for (int i = 0; i < 4; ++i) n = (n << 8) | data_[i];
  } else {
    return std::nullopt;
  }
  return n;
}

std::optional<std::uint64_t> RegistryValue::as_qword() const {
  if (type_ != ValueType::Qword || data_.size() != 8) return std::nullopt;
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | data_[i];
  return n;
}

std::string wow64_32_path(std::string_view key) {
  const std::size_t sep = key.find('\\');
  const std::string_view first = key.substr(0, sep);
  // Without a backslash, sep is npos and first is the whole key. An empty key is not "Software",
  // so it comes back unchanged.
  if (!ascii_iequals(first, "Software")) return std::string(key);
  if (sep == std::string_view::npos) return std::string(key) + "\\WOW6432Node";
  const std::string_view rest = key.substr(sep + 1);
  // Only the component right after Software is checked. "Software\WOW6432Node\X" is returned as it
  // is, while "Software\X\WOW6432Node" still gets one inserted.
  const std::string_view second = rest.substr(0, rest.find('\\'));
  if (ascii_iequals(second, "WOW6432Node")) return std::string(key);
  std::string out(first);
  out += "\\WOW6432Node\\";
  out += rest;
  return out;
}

}  // namespace vm::platform
