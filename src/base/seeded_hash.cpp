/*
 * Computes SipHash-2-4 over text under a 128-bit key, and draws the process's key once. draw_key
 * fills 16 bytes from getrandom, falling back to std::random_device. process_hash_key keeps the
 * result in a function-local static, so every caller hashes under the same key.
 */
#include "base/seeded_hash.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

namespace vm {
namespace {

// Little-endian whatever the host's order: bytes 01 02 … 08 give 0x0807060504030201.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

HashKey draw_key() {
  unsigned char bytes[16];
  std::size_t have = 0;
  // getrandom may return fewer bytes than asked, and EINTR is retried; any other error ends the
  // loop and takes the fallback.
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (have < sizeof bytes) {
    // A kernel without getrandom: the library's own source (it reads /dev/urandom).
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  return {load_le64(bytes), load_le64(bytes + 8)};
}

}  // namespace

std::uint64_t siphash24(std::string_view text, const HashKey& key) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
  // The last word holds the length's low byte on top and the 0–7 leftover bytes below. For 11
  // bytes, whole is 8, so last is 0x0B shifted left by 56 with bytes 8..10 in its low three bytes.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i)
    last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const HashKey& process_hash_key() {
  static const HashKey key = draw_key();
  return key;
}

}  // namespace vm
