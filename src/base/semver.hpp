#pragma once
// Semantic versions ("1.4.0", "2.0.0-rc.1+build.7") and their precedence: the order in which a
// newer release follows an older one. Build metadata takes no part in the order.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: numbers without leading zeros, identifiers of
// [0-9A-Za-z-] and not empty, numeric pre-release identifiers without leading zeros. None for any
// other text (a "v" prefix, blanks, a missing part).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor and patch numerically; a pre-release comes before its release;
// pre-release identifiers one by one (numbers numerically and before words, words by their bytes),
// a shorter list before a longer one that it begins.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vm
