#pragma once
// The front end's built files, embedded in the executable.
#include <cstdint>
#include <span>
#include <string_view>

namespace vm::assets {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js", ...
  std::string_view mime;  // "text/html; charset=utf-8", ...
  std::span<const std::uint8_t> bytes;
};

// Every embedded file; generated at build time.
std::span<const Asset> all();

// The asset whose path matches exactly, or nullptr.
const Asset* find(std::string_view path);

}  // namespace vm::assets
