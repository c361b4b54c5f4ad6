/*
 * Turns system-clock instants into whole Unix seconds, with any instant before the epoch clamped
 * to 0 instead of wrapping.
 */
#include "base/unix_time.hpp"

namespace vm {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  // duration_cast truncates, so partial seconds are dropped.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace vm
