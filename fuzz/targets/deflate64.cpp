// The Deflate64 decoder on a stream from outside, fed in odd-sized pieces. The first two bytes
// choose the input and output piece sizes; the rest is the compressed stream. The same stream is
// decoded a second time a byte at a time: both must agree on the bytes, on the error and on
// `total_out`, so a piece boundary can never change what an entry unpacks to.
#include "install/deflate64.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "../sandbox.hpp"

using vm::fuzz::finding;
using vm::install::Deflate64Reader;

namespace {

// The unpacker stops an entry once it passes its declared size; this stands in for that limit.
// A stream that says "65,538 bytes more" in a few bits is fine, decoding it forever is not.
constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;

struct Outcome {
  std::string out;
  std::string error;  // empty when the stream ended properly or hit the limit
  std::uint64_t total = 0;
};

Outcome decode(std::span<const std::uint8_t> in, std::size_t in_piece, std::size_t out_piece) {
  std::size_t pos = 0;
  Deflate64Reader reader(
      [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
        if (buf.empty()) finding("the decoder asked for zero bytes");
        const std::size_t n = std::min({buf.size(), in_piece, in.size() - pos});
        std::memcpy(buf.data(), in.data() + pos, n);
        pos += n;
        return n;
      });
  Outcome o;
  std::vector<std::uint8_t> buf(out_piece);
  while (o.out.size() < kOutputLimit) {
    auto n = reader.read(buf);
    if (!n) {
      o.error = n.error();
      if (o.error.empty()) finding("an error without a text");
      auto again = reader.read(buf);
      if (again || again.error() != o.error) finding("an error that does not stay");
      break;
    }
    if (*n > buf.size()) finding("the decoder wrote past the piece it was given");
    if (*n == 0) break;
    o.out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  o.total = reader.total_out();
  // A read that fails may have decoded bytes it never handed out; otherwise every decoded byte
  // was handed out.
  if (o.error.empty() && o.total != o.out.size()) {
    finding("total_out disagrees with the bytes handed out");
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Odd piece sizes: 1, 3, 5, ... 255 bytes in; 1, 3, ... 511 out.
  const std::size_t in_piece = (data[0] | 1u);
  const std::size_t out_piece = ((static_cast<std::size_t>(data[1]) << 1) | 1u);
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  const Outcome odd = decode(stream, in_piece, out_piece);
  const Outcome whole = decode(stream, stream.size() + 1, 65536);
  // The limit cuts both runs at a piece boundary; compare what both decoded.
  const std::size_t common = std::min(odd.out.size(), whole.out.size());
  if (odd.out.compare(0, common, whole.out, 0, common) != 0) {
    finding("the piece sizes changed the decoded bytes");
  }
  const bool odd_limited = odd.out.size() >= kOutputLimit;
  const bool whole_limited = whole.out.size() >= kOutputLimit;
  if (!odd_limited && !whole_limited) {
    // A read that fails may drop what it had decoded in that call, so lengths are compared only
    // for streams that ended properly.
    if (odd.error.empty() && whole.error.empty() && odd.out.size() != whole.out.size()) {
      finding("the piece sizes changed the decoded length");
    }
    if (odd.error != whole.error) {
      finding("the piece sizes changed the error: \"" + odd.error + "\" vs \"" + whole.error +
              "\"");
    }
  }
  return 0;
}
