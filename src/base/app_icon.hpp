#pragma once
// The application icon as PNG pictures built into the program (from icons/*.png; the build embeds
// the committed files, see cmake/icons.cmake).
#include <cstdint>
#include <span>

namespace vm::app_icon {

struct Image {
  int size = 0;  // width and height in pixels
  std::span<const std::uint8_t> png;
};

// Every size, smallest first: 16, 24, 32, 48, 64, 128 and 256 pixels.
std::span<const Image> images();

// The picture of exactly `size` pixels, or nullptr.
const Image* image(int size);

// The largest picture.
inline constexpr int kLargestSize = 256;

}  // namespace vm::app_icon
