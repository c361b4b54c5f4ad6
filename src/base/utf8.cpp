/*
 * Decodes UTF-8 one sequence at a time, and builds validation, repair and path display on that
 * decoder. decode_utf8_at takes the sequence length from the lead byte's high bits, checks and
 * folds in each continuation byte, then refuses overlong, surrogate and out-of-range values.
 * is_valid_utf8 and to_valid_utf8 both walk the text by the decoded lengths.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace vm {
std::optional<CodePoint> decode_utf8_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return CodePoint{b0, 1};
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the text is invalid, so the loop below never reads past the
  // end.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Example: bytes C0 80 give len 2 and cp 0, which is below kMin[2] = 0x80, so this overlong form
  // of U+0000 is refused.
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return CodePoint{cp, len};
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8_at(text, i);
    if (!cp) return false;
    i += cp->length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8_at(text, i);
    if (!cp) {
      out += "\xef\xbf\xbd";
      // Only the first bad byte is replaced before retrying at the next one, so a truncated F0 80
      // 80 becomes three U+FFFD: the lead fails on length, and each 80 is no lead byte.
      ++i;
    } else {
      out.append(text.substr(i, cp->length));
      i += cp->length;
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& p) {
  // Only the returned text is repaired; the path itself is left as it is.
  return to_valid_utf8(p.native());
}

}  // namespace vm
