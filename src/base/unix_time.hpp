#pragma once
#include <chrono>
#include <cstdint>

namespace vm {

// Whole Unix seconds from the precise system clock; 0 for a clock set before 1970.
std::uint64_t unix_now();

// The same rule for a given instant (kept apart so the pre-1970 case can be tested).
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace vm
