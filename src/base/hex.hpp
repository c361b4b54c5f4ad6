#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vm {

// Lower-case hexadecimal text of bytes, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace vm
