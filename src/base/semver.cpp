/*
 * Parses version text strictly and orders versions by precedence. parse_semver checks and strips
 * the build metadata after '+', then the pre-release identifiers after '-', then requires exactly
 * three numeric core parts. compare_semver compares those numbers, then the pre-release lists
 * identifier by identifier.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>

namespace vm {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Rejects leading zeros ("01") but allows "0"; from_chars fails past 2^64-1, so an overlong number
// gives none.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Keeps empty pieces: "1..2" gives "1", "", "2", which the callers reject.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // '+' is handled first so that a '-' inside build metadata ("1.0.0+a-b") is not taken for a
  // pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (const std::string_view id : split_dots(text.substr(plus + 1))) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (const std::string_view id : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(id)) return std::nullopt;
      if (is_digits(id) && !number(id)) return std::nullopt;  // a leading zero
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With either list empty, the version without a pre-release is greater. For 1.0.0 against
  // 1.0.0-rc, 1 <=> 0 gives greater; both empty gives equal.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      if (auto c = *number(x) <=> *number(y); c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the shorter list comes first: rc.1 before rc.1.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace vm
