#pragma once
// A streaming decoder for enhanced deflate (zip compression method 9, "Deflate64"): deflate with
// a 64 KiB window, length symbol 285 meaning 3 plus 16 extra bits (3 to 65,538), and distance
// codes 30 and 31 (32,769 and 49,153 plus 14 extra bits) reaching back up to 65,536 bytes.
//
// Input is pulled from a source as the decoder needs it and output is handed out in pieces of the
// caller's size, so memory stays at the window plus one input buffer whatever the entry's size.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vm::install {

// Fills the span with compressed bytes; answers how many (0 at the end of the input) or an error
// text, which the decoder passes on unchanged.
using ByteSource = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;

class Deflate64Reader {
 public:
  explicit Deflate64Reader(ByteSource source);
  ~Deflate64Reader();
  Deflate64Reader(const Deflate64Reader&) = delete;
  Deflate64Reader& operator=(const Deflate64Reader&) = delete;

  // Decodes up to out.size() bytes into `out`. Answers the number written, 0 only once the last
  // block has ended (bytes after it are ignored), or an error text such as "invalid block type";
  // after an error every further call answers the same error.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);

  // Every byte decoded so far.
  std::uint64_t total_out() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vm::install
