#pragma once
// Base64 (the standard alphabet, padded) of byte strings.
#include <optional>
#include <string>
#include <string_view>

namespace vm {

std::string base64_encode(std::string_view bytes);
// The bytes of padded Base64 text; none when its length is not a multiple of 4 or it does not
// decode.
std::optional<std::string> base64_decode(std::string_view b64);

}  // namespace vm
