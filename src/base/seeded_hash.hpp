#pragma once
// A hash for tables keyed by text from outside (shop answers, files other programs write, names
// inside an archive). The standard library's string hash has a fixed seed, so anyone can compute
// offline a large set of texts that share one hash and turn every table lookup into a walk through
// all of them. Here the texts go through SipHash-2-4 under a 128-bit key drawn at random once per
// process: keys that collide in one process are as good as random in the next.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vm {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 of `text` under `key`.
std::uint64_t siphash24(std::string_view text, const HashKey& key);

// The process's key: drawn from the kernel's random source on first use, the same afterwards.
const HashKey& process_hash_key();

// A transparent hash for unordered containers of strings, keyed by the process's key.
struct SeededHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(siphash24(text, process_hash_key()));
  }
};

}  // namespace vm
