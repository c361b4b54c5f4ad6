#pragma once
// UTF-8 checks and the display form of paths.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

struct CodePoint {
  std::uint32_t value;
  std::size_t length;  // bytes of its UTF-8 sequence
};

// The code point whose UTF-8 sequence starts at byte `i`, or none when no valid sequence (no
// overlong form, surrogate or value past U+10FFFF) starts there.
std::optional<CodePoint> decode_utf8_at(std::string_view text, std::size_t i);

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp);

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// A path as text for the user: bytes that are not valid UTF-8 become the replacement character.
std::string display_path(const std::filesystem::path& p);

}  // namespace vm
