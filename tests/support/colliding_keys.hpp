#pragma once
// Texts that all share one value of the standard library's string hash (libstdc++'s 64-bit
// MurmurHash-style `std::_Hash_bytes` with its fixed seed), made the way an outsider would make
// them offline. The hash takes the text in 8-byte blocks: each block is mixed on its own
// (`mix`, a bijection), xored into the state and the state multiplied by an odd constant. Flipping
// the top bit of a mixed block flips only the top bit of the state after the multiplication, so
// two blocks whose mixed values differ in the top bit, followed by two more that do the same,
// leave the state exactly as the other pair did. With `bits` such 16-byte choices a text has 2^bits
// spellings of one length and one hash, whatever the seed.
//
// The texts are valid UTF-8 and may hold control characters: write them into JSON with
// `json_string`.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::testing {

namespace colliding_detail {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kTop = 1ULL << 63;

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration: each step doubles the correct low bits.
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

constexpr std::uint64_t shift_mix(std::uint64_t v) {
  return v ^ (v >> 47);
}
constexpr std::uint64_t mix(std::uint64_t block) {
  return shift_mix(block * kMul) * kMul;
}
// shift_mix is its own inverse: 47 + 47 > 64.
constexpr std::uint64_t unmix(std::uint64_t mixed) {
  return shift_mix(mixed * kMulInverse) * kMulInverse;
}

// True when the 8 bytes of `block` (first byte lowest) are UTF-8 on their own: no sequence runs
// past either end, so blocks stand side by side in any order and the text stays valid.
inline bool whole_utf8(std::uint64_t block) {
  unsigned char s[8];
  for (int i = 0; i < 8; ++i) s[i] = static_cast<unsigned char>(block >> (8 * i));
  for (int i = 0; i < 8;) {
    const unsigned c = s[i];
    int n = 0;
    if (c < 0x80)
      n = 1;
    else if (c >= 0xc2 && c <= 0xdf)
      n = 2;
    else if (c >= 0xe0 && c <= 0xef)
      n = 3;
    else if (c >= 0xf0 && c <= 0xf4)
      n = 4;
    else
      return false;
    if (i + n > 8) return false;
    for (int k = 1; k < n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    const unsigned next = n > 1 ? s[i + 1] : 0;
    if ((c == 0xe0 && next < 0xa0) || (c == 0xed && next >= 0xa0) || (c == 0xf0 && next < 0x90) ||
        (c == 0xf4 && next >= 0x90)) {
      return false;
    }
    i += n;
  }
  return true;
}

inline std::string bytes_of(std::uint64_t block) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((block >> (8 * i)) & 0xff);
  return s;
}

// Two blocks, each whole UTF-8, whose mixed values differ in the top bit only.
inline std::pair<std::string, std::string> top_bit_pair(std::mt19937_64& random) {
  for (;;) {
    const std::uint64_t a = random();
    if (!whole_utf8(a)) continue;
    const std::uint64_t b = unmix(mix(a) ^ kTop);
    if (whole_utf8(b)) return {bytes_of(a), bytes_of(b)};
  }
}

}  // namespace colliding_detail

// 2^bits distinct texts of 16 * bits bytes with one standard-library hash. The same `seed` gives
// the same texts.
inline std::vector<std::string> colliding_texts(int bits, std::uint64_t seed = 1) {
  using namespace colliding_detail;
  std::mt19937_64 random(seed);
  std::vector<std::pair<std::string, std::string>> firsts, seconds;
  for (int i = 0; i < bits; ++i) {
    firsts.push_back(top_bit_pair(random));
    seconds.push_back(top_bit_pair(random));
  }
  std::vector<std::string> texts;
  texts.reserve(std::size_t{1} << bits);
  for (std::uint64_t n = 0; n < (std::uint64_t{1} << bits); ++n) {
    std::string text;
    text.reserve(16 * static_cast<std::size_t>(bits));
    for (int i = 0; i < bits; ++i) {
      const bool flip = (n >> i) & 1;
      text += flip ? firsts[i].second : firsts[i].first;
      text += flip ? seconds[i].second : seconds[i].first;
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// `text` as a JSON string: quote, backslash and control characters escaped, the rest as it is.
inline std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace vm::testing
