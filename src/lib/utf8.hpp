#pragma once
// UTF-8 checks and the display form of paths.
#include <filesystem>
#include <string>
#include <string_view>

namespace vm {

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// A path as text for the user: bytes that are not valid UTF-8 become the replacement character.
std::string display_path(const std::filesystem::path& p);

}  // namespace vm
