/*
 * Tests Deflate64Reader, a pull decoder for enhanced deflate (ZIP method 9). The caller builds it
 * around a source callback, which fills a span and returns a byte count or an error text. Each
 * read() call fills the output buffer and returns how many bytes it wrote, 0 at the end, or an
 * error text; total_out counts everything decoded so far. The tests cover streams that plain
 * inflate rejects, output that does not depend on piece sizes, zlib and 7-Zip output, the exact
 * error texts for broken streams, failures that stay in place, and the source's own errors.
 */
#include "install/deflate64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "install/zip_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace zipfx = vm::test::zipfx;
using vm::install::Deflate64Reader;

// Decodes a whole stream, handing the decoder at most `in_piece` input bytes per pull and asking
// for `out_piece` output bytes per read.
std::expected<std::string, std::string> decode(std::string_view compressed,
                                               std::size_t in_piece = 4096,
                                               std::size_t out_piece = 8192) {
  // The callback captures pos by reference, so the reader must not outlive this function.
  std::size_t pos = 0;
  Deflate64Reader reader(
      [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
        // Clamps to the buffer, the piece size and what is left. Once the input is used up this
        // returns 0, which the reader takes as the end of input.
        const std::size_t n = std::min({buf.size(), in_piece, compressed.size() - pos});
        std::memcpy(buf.data(), compressed.data() + pos, n);
        pos += n;
        return n;
      });
  std::string out;
  std::vector<std::uint8_t> buf(out_piece);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes is the reader's end of output.
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Checks the reader's own byte count against the bytes the caller actually received.
  if (reader.total_out() != out.size()) return std::unexpected("total_out disagrees");
  return out;
}

TEST(Deflate64Reader, DecodesWhatOnlyEnhancedDeflateMeans) {
  // Symbol 285 with 16 extra bits, and distances 40,000 and 65,536 back (codes 30 and 31): plain
  // inflate must refuse both streams, or they would prove nothing about the decoder.
  const zipfx::BuiltStream long_matches = zipfx::length285_stream();
  const zipfx::BuiltStream far_matches = zipfx::far_distance_stream();
  for (const zipfx::BuiltStream* s : {&long_matches, &far_matches}) {
    // Z_DATA_ERROR from plain inflate shows the fixture really uses enhanced-deflate codes.
    EXPECT_EQ(zipfx::raw_inflate(s->compressed), Z_DATA_ERROR);
    auto out = decode(s->compressed);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->size(), s->expected.size());
    EXPECT_TRUE(*out == s->expected);
  }
  // Fixes the fixture's expected length, so any change to its layout shows up here. 65538 is the
  // longest match symbol 285 can give: base 3 plus 16 extra bits.
  EXPECT_EQ(long_matches.expected.size(), 26u + 1026 + 13 + 65538 + 258 + 4);
}

TEST(Deflate64Reader, GivesTheSameBytesWhateverThePieceSizes) {
  // Matches that straddle output pieces, bit fields that straddle input pieces, stored blocks
  // read byte by byte.
  const zipfx::BuiltStream streams[] = {zipfx::length285_stream(), zipfx::far_distance_stream()};
  struct Pieces {
    std::size_t in;
    std::size_t out;
  };
  for (const Pieces p :
       {Pieces{1, 1}, Pieces{1, 8192}, Pieces{3, 7}, Pieces{16384, 65539}, Pieces{100000, 1}}) {
    for (const zipfx::BuiltStream& s : streams) {
      auto out = decode(s.compressed, p.in, p.out);
      ASSERT_TRUE(out.has_value()) << out.error() << " in " << p.in << " out " << p.out;
      EXPECT_TRUE(*out == s.expected) << "in " << p.in << " out " << p.out;
    }
  }
}

TEST(Deflate64Reader, DecodesDynamicBlocksFromZlibAndSevenZip) {
  // zlib's Huffman-only output: dynamic tables, literals only (it would use symbol 285 for
  // length 258, which means something else here).
  const std::string text = zipfx::text_lines(5000, 3);
  auto literal_only = decode(zipfx::raw_deflate(text, 9, Z_HUFFMAN_ONLY));
  ASSERT_TRUE(literal_only.has_value()) << literal_only.error();
  EXPECT_TRUE(*literal_only == text);

  // 7-Zip's enhanced deflate of a file whose repeats lie 40 KiB back.
  const auto seven = zipfx::seven_zip();
  // The test fails, rather than skips, when the tool is missing.
  ASSERT_TRUE(seven.has_value()) << "7-Zip is missing (scripts/setup.sh installs it)";
  vm::test::TempDir tmp;
  const std::string far = zipfx::repeated_random(40 * 1024, 5, 11);
  zipfx::write_bytes(tmp / "src" / "far.bin", far);
  zipfx::write_bytes(tmp / "src" / "text.txt", text);
  zipfx::seven_zip_deflate64(*seven, tmp / "src", tmp / "d64.zip");
  for (const auto& [name, original] : {std::pair{"far.bin", far}, std::pair{"text.txt", text}}) {
    const zipfx::RawData raw = zipfx::raw_entry(tmp / "d64.zip", name);
    // 9 is the ZIP method number for Deflate64.
    EXPECT_EQ(raw.method, 9) << name;
    auto out = decode(raw.bytes);
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error();
    EXPECT_TRUE(*out == original) << name;
  }
  EXPECT_EQ(zipfx::raw_inflate(zipfx::raw_entry(tmp / "d64.zip", "far.bin").bytes), Z_DATA_ERROR)
      << "7-Zip found no match beyond 32 KiB; the fixture proves nothing";
}

TEST(Deflate64Reader, RefusesBrokenStreamsAndStaysFailed) {
  using zipfx::BitWriter;
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
  };
  std::vector<Case> cases;
  {
    BitWriter w;
    // Final-block bit, then block type 3, which is reserved.
    w.bits(1, 1);
    w.bits(3, 2);
    cases.push_back({"block type 3", w.finish(), "invalid block type"});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(0, 2);
    w.align();
    // LEN 5 with NLEN 5: NLEN is not the one's complement of LEN, so the lengths are refused.
    w.bits(5, 16);
    w.bits(5, 16);
    cases.push_back({"stored lengths", w.finish() + "abcde", "invalid stored block lengths"});
  }
  {
    BitWriter w;
    // The copy reaches further back than the single byte written so far.
    zipfx::fixed_block(w, {zipfx::lit('a'), zipfx::copy(5, 2)}, true);
    cases.push_back({"distance before the start", w.finish(), "invalid distance too far back"});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    // A fixed-Huffman block holding symbol 286, which no valid stream may use.
    zipfx::fixed_symbol(w, 286);
    cases.push_back({"length symbol 286", w.finish(), "invalid literal/length code"});
  }
  {
    const std::string whole = zipfx::length285_stream().compressed;
    cases.push_back(
        {"cut short", whole.substr(0, whole.size() / 2), "unexpected end of compressed data"});
  }
  {
    BitWriter w;
    zipfx::stored_block(w, std::string(100, 'x'), true);
    const std::string whole = w.finish();
    // Keeps the stored block's header but only part of its 100 data bytes.
    cases.push_back({"stored cut short", whole.substr(0, 20), "unexpected end of compressed data"});
  }
  cases.push_back({"empty", "", "unexpected end of compressed data"});
  {
    // A code-length code with every one of its 19 symbols one bit long.
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(15, 4);
    // HCLEN 15 gives 19 lengths. Nineteen codes of length 1 over-subscribe a code that has room
    // for only two.
    for (int i = 0; i < 19; ++i) w.bits(1, 3);
    cases.push_back({"over-subscribed", w.finish(), "invalid code lengths set"});
  }
  {
    // Code lengths 16 ("repeat the previous") and 0, one bit each; the first length is a repeat.
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(0, 4);  // four code-length code lengths: for 16, 17, 18, 0
    // In the standard order 16, 17, 18, 0, only 16 and 0 get 1-bit codes. The first symbol read is
    // 16, with no earlier length to repeat; the 2 bits after it are its repeat count.
    for (std::uint32_t len : {1u, 0u, 0u, 1u}) w.bits(len, 3);
    w.code(1, 1);  // symbol 16
    w.bits(0, 2);
    cases.push_back({"repeat first", w.finish(), "invalid bit length repeat"});
  }
  {
    // Every literal/length and distance length zero: no end-of-block code.
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(0, 4);
    for (std::uint32_t len : {0u, 0u, 1u, 1u}) w.bits(len, 3);  // 18 and 0
    // 138 zeros plus 120 zeros give 258: all 257 literal/length lengths and the single distance
    // length. So symbol 256 has no code.
    w.code(1, 1);                                               // symbol 18: 11 + 127 zeros
    w.bits(127, 7);
    w.code(1, 1);  // symbol 18: 11 + 109 zeros
    w.bits(109, 7);
    cases.push_back({"no end-of-block", w.finish(), "missing end-of-block code"});
  }

  // Each case feeds its whole stream, bounded only by the buffer size.
  for (const Case& c : cases) {
    std::size_t pos = 0;
    Deflate64Reader reader(
        [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
          const std::size_t n = std::min(buf.size(), c.stream.size() - pos);
          std::memcpy(buf.data(), c.stream.data() + pos, n);
          pos += n;
          return n;
        });
    std::vector<std::uint8_t> buf(8192);
    std::expected<std::size_t, std::string> got;
    do {
      got = reader.read(buf);
    } while (got && *got != 0);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    // A second read must return the same error: a failed reader stays failed.
    const auto again = reader.read(buf);
    ASSERT_FALSE(again.has_value()) << c.what;
    EXPECT_EQ(again.error(), c.error) << c.what;
  }
}

TEST(Deflate64Reader, PassesOnTheSourcesError) {
  Deflate64Reader reader([](std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> {
    return std::unexpected("Read error: Input/output error");
  });
  std::vector<std::uint8_t> buf(16);
  // The source's error text comes back unchanged from the very first read.
  const auto got = reader.read(buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Read error: Input/output error");
}

}  // namespace
