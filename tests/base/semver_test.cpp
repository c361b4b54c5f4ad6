// Semantic versions: what reads, and the precedence that decides whether a release is newer.
#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Strict means the whole text is the version: no "v", no spaces, no fourth number, no leading zero
// in a number part or a numeric pre-release identifier, no empty identifier, and only letters,
// digits and hyphens in identifiers. "1.0.0-x-y-z.--" reads because hyphens alone make an
// identifier; the twenty-digit major number is past any 64-bit integer.
TEST(SemVer, ReadsOnlyStrictVersions) {
  struct Case {
    std::string_view text;
    bool reads;
  };
  const Case cases[] = {
      {"0.2.41", true},
      {"10.20.30", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+build.5", true},
      {"1.0.0-rc.1+sha.5114f85", true},
      {"", false},
      {"0.2", false},
      {"0.2.41.1", false},
      {"v0.2.42", false},
      {" 0.2.42", false},
      {"0.2.42 ", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"1.2.3+a_b", false},
      {"-1.2.3", false},
      {"1.2.3-ä", false},
      {"99999999999999999999.0.0", false},
  };
  for (const Case& c : cases) {
    // Only whether a version reads is checked here; the text is streamed so a failing case names
    // itself.
    EXPECT_EQ(vm::parse_semver(c.text).has_value(), c.reads) << c.text;
  }
}

// "0.2.9" before "0.2.40" and "beta.2" before "beta.11" show that numbers compare as numbers, not
// as text; "alpha" before "alpha.1" shows that a shorter list of identifiers comes first when the
// shared ones are equal.
TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each version precedes the next one.
  const std::string_view ordered[] = {
      "0.2.9",       "0.2.40",        "0.2.41-alpha",   "0.2.41-alpha.1", "0.2.41-alpha.beta",
      "0.2.41-beta", "0.2.41-beta.2", "0.2.41-beta.11", "0.2.41-rc.1",    "0.2.41",
      "0.2.42",      "0.10.0",        "1.0.0",          "2.0.0",          "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = vm::parse_semver(ordered[i]);
    const auto b = vm::parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    // compare_semver is read only by its sign, and both orders are checked so that neither side is
    // favoured.
    EXPECT_TRUE(vm::compare_semver(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(vm::compare_semver(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata takes no part; numeric identifiers come before words.
  EXPECT_TRUE(vm::compare_semver(*vm::parse_semver("0.2.42+b1"), *vm::parse_semver("0.2.42+b2")) ==
              0);
  // "2" is numeric and "a" is not, so "1.0.0-2" comes first.
  EXPECT_TRUE(vm::compare_semver(*vm::parse_semver("1.0.0-2"), *vm::parse_semver("1.0.0-a")) < 0);
}

}  // namespace
