#include "base/seeded_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "support/colliding_keys.hpp"

namespace {

using vm::HashKey;
using vm::siphash24;

// The key 00 01 .. 0f and the message 00 01 .. (n-1): the published SipHash-2-4 test vectors.
TEST(SipHash, MatchesThePublishedVectors) {
  const HashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const auto& c : cases) {
    std::string message;
    for (std::size_t i = 0; i < c.length; ++i) message += static_cast<char>(i);
    EXPECT_EQ(siphash24(message, key), c.hash) << c.length << " bytes";
  }
}

TEST(SeededHash, TwoKeysGiveOneTextUnrelatedHashesAndTheProcessKeyHolds) {
  const HashKey a{1, 2};
  const HashKey b{1, 3};
  int same = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = "catalogue-key-" + std::to_string(i);
    if (siphash24(text, a) == siphash24(text, b)) ++same;
  }
  EXPECT_EQ(same, 0);

  const HashKey& key = vm::process_hash_key();
  EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
  EXPECT_EQ(&key, &vm::process_hash_key());
  EXPECT_EQ(vm::SeededHash{}("one key"), vm::SeededHash{}(std::string("one key")));
}

// Texts worked out to share the standard library's (fixed) string hash, as anyone can make them
// offline, are scattered by the reader's table hash as ordinary texts are.
TEST(SeededHash, KeysMadeToShareTheLibraryHashAreScatteredByTheReadersHash) {
  const std::vector<std::string> texts = vm::testing::colliding_texts(12);
  std::set<std::size_t> library;
  std::set<std::uint32_t> reader;
  std::set<std::uint32_t> slots;
  for (const auto& text : texts) {
    library.insert(std::hash<std::string_view>{}(text));
    reader.insert(vm::json::key_hash(text));
    slots.insert(vm::json::key_hash(text) & 0x1fff);
  }
  ASSERT_EQ(library.size(), 1u) << "the texts were meant to collide under std::hash";
  // 4,096 random 32-bit values all differ but for a rare pair; in a table of 8,192 slots they
  // take about 3,200 (4,096 - the expected repeats, ~900).
  EXPECT_GE(reader.size(), texts.size() - 2);
  EXPECT_GE(slots.size(), 3000u);
}

}  // namespace
