#pragma once
// Letter case of ASCII letters only, as the names the program compares are matched elsewhere
// (HTTP header names, registry key and value names, paths on Windows, a certificate's common
// name): every other byte, UTF-8 sequences included, stands for itself.
#include <algorithm>
#include <string>
#include <string_view>

namespace vm {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

// Whether the two are the same text, letter case of ASCII letters ignored.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace vm
