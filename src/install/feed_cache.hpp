#pragma once
// The last release-feed answer per product, with the monotonic instant it was fetched.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vm {
struct FeedCacheEntry {
  std::string latest;
  std::optional<std::uint64_t> size;
  std::chrono::steady_clock::time_point fetched;
};
}  // namespace vm
