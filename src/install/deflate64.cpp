/*
 * Decompresses a Deflate64 (enhanced deflate) stream on demand. `Deflate64Reader` pulls compressed
 * bytes from a ByteSource into a 16 KiB buffer and feeds them through a 64-bit bit buffer. Every
 * output byte goes both to the caller's span and into a 64 KiB window that back-references copy
 * from. `State` is a resumable state machine: `read` steps between Header, Stored and Codes modes,
 * and a half-copied stored block or a pending match is carried over to the next call. Decoding
 * errors are thrown as DecodeError, caught only in `read`, and leave the reader Failed, so every
 * later read returns the same text.
 */
#include "install/deflate64.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vm::install {
namespace {

// A 64 KiB window covers the longest distance: code 31 is 49153 plus at most 16383 from its 14
// extra bits, which is 65536. The mask works because the size is a power of two.
constexpr std::size_t kWindowSize = 65536;
constexpr std::uint32_t kWindowMask = kWindowSize - 1;
constexpr std::size_t kInputSize = 16384;
constexpr unsigned kMaxCodeBits = 15;
// Codes of up to 10 bits resolve in one lookup in a 1024-entry table; longer codes go through
// `decode_slow`.
constexpr unsigned kFastBits = 10;
constexpr unsigned kMaxLengthCodes = 286;
constexpr unsigned kMaxDistanceCodes = 32;

// Length symbols 257..285 and distance codes 0..31, as enhanced deflate defines them.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
// The last entry, symbol 285, takes 16 extra bits over base 3, so it covers lengths 3 to 65538.
// The others add at most 5 bits: symbol 266 (index 9) is 13 plus one bit, giving 13 or 14.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// Each pair of codes doubles the reach: code 4 is 5 plus one bit (5 or 6), and code 30 is 32769
// plus 14 bits.
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                         4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                         10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the code lengths of its code-length code.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Thrown from anywhere in decoding and caught only in `read`, which stores the text.
struct DecodeError {
  std::string text;
};

// A canonical Huffman code: a table for codes of up to kFastBits bits, looked up with the next
// input bits, and counts per length plus symbols in code order for the longer ones.
struct Huffman {
  // A symbol of at most 287 fits above the 4-bit length. A real entry is never 0, because its
  // length is at least 1.
  std::array<std::uint16_t, 1u << kFastBits> fast{};  // (symbol << 4) | length; 0 = longer code
  // Number of codes of each length; index 0 is forced to 0.
  std::array<std::uint16_t, kMaxCodeBits + 1> count{};
  // Symbols sorted by code length, then by symbol value, which is canonical code order.
  std::array<std::uint16_t, 288> symbol{};

  void build(std::span<const std::uint8_t> lengths) {
    count.fill(0);
    fast.fill(0);
    for (std::uint8_t len : lengths) ++count[len];
    count[0] = 0;
    // Kraft check: `left` doubles at each length and loses that length's codes. Three 1-bit codes
    // give 2 - 3 = -1 and are refused. An incomplete set (left > 0) is accepted, and its unused
    // codes fail later in decoding.
    int left = 1;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      left = left * 2 - count[len];
      if (left < 0) throw DecodeError{"invalid code lengths set"};
    }
    std::array<std::uint16_t, kMaxCodeBits + 2> offset{};
    // offset[len] is where symbols of length len start in `symbol`; offset[1] stays 0.
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = offset[len] + count[len];
    std::array<std::uint32_t, kMaxCodeBits + 1> next_code{};
    std::uint32_t code = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      // The first code of each length: lengths {2,1,3,3} give next_code 0, 2 and 6, so symbol 1 is
      // 0, symbol 0 is 10, and symbols 2 and 3 are 110 and 111.
      code = (code + count[len - 1]) << 1;
      next_code[len] = code;
    }
    for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
      const unsigned len = lengths[sym];
      if (len == 0) continue;
      symbol[offset[len]++] = static_cast<std::uint16_t>(sym);
      const std::uint32_t c = next_code[len]++;
      if (len > kFastBits) continue;
      std::uint32_t reversed = 0;
      // Codes are sent most significant bit first, while the bit buffer is read lowest bit first,
      // so the code is bit-reversed: 2-bit code 10 becomes index 01.
      for (unsigned b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
      const auto entry = static_cast<std::uint16_t>((sym << 4) | len);
      // Fills every index whose low `len` bits equal the code; a 3-bit code fills 1024 / 8 = 128
      // entries.
      for (std::uint32_t k = reversed; k < fast.size(); k += 1u << len) fast[k] = entry;
    }
  }

  // Decodes from `bits` (next input bit lowest) a code longer than the fast table; answers the
  // symbol and sets `used`, or -1 when no code matches.
  int decode_slow(std::uint64_t bits, unsigned& used) const {
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      code |= static_cast<int>(bits & 1u);
      bits >>= 1;
      const int n = count[len];
      // Same as code - first < n: the code read so far lies among this length's n codes, and
      // `index` plus the distance from `first` gives its place in `symbol`.
      if (code - n < first) {
        used = len;
        return symbol[static_cast<std::size_t>(index + (code - first))];
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }
};

// The fixed literal/length code: 0-143 take 8 bits, 144-255 take 9, 256-279 take 7 and 280-287
// take 8. Built once, on first use. Symbols 286 and 287 have codes but are refused in
// `decode_codes`.
const Huffman& fixed_literals() {
  static const Huffman h = [] {
    std::array<std::uint8_t, 288> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    Huffman out;
    out.build(lengths);
    return out;
  }();
  return h;
}

const Huffman& fixed_distances() {
  // All 32 distance codes take 5 bits, including 30 and 31, which Deflate64 uses.
  static const Huffman h = [] {
    std::array<std::uint8_t, 32> lengths{};
    lengths.fill(5);
    Huffman out;
    out.build(lengths);
    return out;
  }();
  return h;
}

}  // namespace

struct Deflate64Reader::State {
  enum class Mode { Header, Stored, Codes, Done, Failed };

  ByteSource source;
  // Bytes from in_pos to in_len are unread. Once the source returns 0, in_ended stops `fill_input`
  // from calling it again.
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(kInputSize);
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  bool in_ended = false;

  // The next input bit is bit 0, and bitcnt counts the valid bits.
  std::uint64_t bitbuf = 0;
  unsigned bitcnt = 0;

  std::vector<std::uint8_t> window = std::vector<std::uint8_t>(kWindowSize);
  std::uint32_t wpos = 0;
  // Counts every byte produced, so a distance reaching before the first output byte can be
  // refused.
  std::uint64_t total = 0;

  Mode mode = Mode::Header;
  bool last = false;
  std::uint32_t stored_left = 0;
  // A back-reference still to copy, kept across `read` calls when the caller's span fills first.
  std::uint32_t match_len = 0;
  std::uint32_t match_dist = 0;
  Huffman dyn_lit;
  Huffman dyn_dist;
  // Point at the fixed tables or at dyn_lit and dyn_dist, whichever the block header chose.
  const Huffman* lit = nullptr;
  const Huffman* dist = nullptr;
  std::string error;

  bool fill_input() {
    if (in_ended) return false;
    auto got = source(std::span<std::uint8_t>(input));
    if (!got) throw DecodeError{std::move(got.error())};
    in_pos = 0;
    // Clamped in case the source reports more bytes than the buffer holds.
    in_len = std::min(*got, input.size());
    if (in_len == 0) in_ended = true;
    return in_len != 0;
  }

  void refill() {
    // Stops at more than 56 bits, so adding one more byte never goes past 64. It can also stop
    // early at the end of input; callers compare bitcnt themselves.
    while (bitcnt <= 56) {
      if (in_pos == in_len && !fill_input()) return;
      bitbuf |= static_cast<std::uint64_t>(input[in_pos++]) << bitcnt;
      bitcnt += 8;
    }
  }

  std::uint32_t bits(unsigned n) {
    if (n == 0) return 0;
    if (bitcnt < n) {
      refill();
      if (bitcnt < n) throw DecodeError{"unexpected end of compressed data"};
    }
    const auto v = static_cast<std::uint32_t>(bitbuf & ((std::uint64_t{1} << n) - 1));
    bitbuf >>= n;
    bitcnt -= n;
    return v;
  }

  int decode(const Huffman& h, const char* what) {
    // Tops up to 15 bits when input allows, so both lookups see a whole code. Near the end,
    // missing bits read as zeros, which is why `used` is checked against bitcnt below.
    if (bitcnt < kMaxCodeBits) refill();
    const std::uint16_t e = h.fast[bitbuf & ((1u << kFastBits) - 1)];
    unsigned used = 0;
    int sym = 0;
    if (e != 0) {
      used = e & 15u;
      sym = e >> 4;
    } else {
      sym = h.decode_slow(bitbuf, used);
      if (sym < 0) {
        // With fewer than 15 bits left, a code that matches nothing may just be cut short, so it
        // is reported as truncation.
        if (bitcnt < kMaxCodeBits) throw DecodeError{"unexpected end of compressed data"};
        throw DecodeError{std::string("invalid ") + what + " code"};
      }
    }
    if (used > bitcnt) throw DecodeError{"unexpected end of compressed data"};
    bitbuf >>= used;
    bitcnt -= used;
    return sym;
  }

  void put(std::uint8_t b) {
    window[wpos] = b;
    wpos = (wpos + 1) & kWindowMask;
    ++total;
  }

  void read_header() {
    last = bits(1) != 0;
    switch (bits(2)) {
      case 0: {
        // The buffer is filled in whole bytes, so bitcnt % 8 is the rest of the current byte;
        // dropping it aligns the stored block.
        bits(bitcnt % 8);
        const std::uint32_t len = bits(16);
        const std::uint32_t nlen = bits(16);
        // NLEN must be LEN's one's complement: LEN 5 needs NLEN 0xFFFA.
        if ((len ^ 0xFFFFu) != nlen) throw DecodeError{"invalid stored block lengths"};
        stored_left = len;
        // An empty stored block ends at once, without entering Stored mode.
        mode = stored_left != 0 ? Mode::Stored : end_of_block();
        return;
      }
      case 1:
        lit = &fixed_literals();
        dist = &fixed_distances();
        mode = Mode::Codes;
        return;
      case 2:
        read_dynamic_tables();
        lit = &dyn_lit;
        dist = &dyn_dist;
        mode = Mode::Codes;
        return;
      default:
        throw DecodeError{"invalid block type"};
    }
  }

  Mode end_of_block() const { return last ? Mode::Done : Mode::Header; }

  void read_dynamic_tables() {
    // HLIT gives 257-288, of which more than 286 is refused; HDIST gives 1-32; HCLEN gives 4-19.
    const unsigned nlen = bits(5) + 257;
    const unsigned ndist = bits(5) + 1;
    const unsigned ncode = bits(4) + 4;
    if (nlen > kMaxLengthCodes || ndist > kMaxDistanceCodes) {
      throw DecodeError{"too many length or distance codes"};
    }
    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < ncode; ++i) {
      // 3-bit lengths in the permuted order; code-length symbols that are not sent stay 0.
      code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
    }
    Huffman lencode;
    lencode.build(code_lengths);

    std::array<std::uint8_t, kMaxLengthCodes + kMaxDistanceCodes> lengths{};
    unsigned i = 0;
    while (i < nlen + ndist) {
      const int sym = decode(lencode, "code lengths");
      // Symbols 0-15 are lengths. 16 repeats the previous length 3-6 times, 17 writes 3-10 zeros
      // and 18 writes 11-138 zeros. A repeat may run on from literal lengths into distance
      // lengths, because both share one array.
      if (sym < 16) {
        lengths[i++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      unsigned repeat = 0;
      if (sym == 16) {
        if (i == 0) throw DecodeError{"invalid bit length repeat"};
        value = lengths[i - 1];
        repeat = 3 + bits(2);
      } else if (sym == 17) {
        repeat = 3 + bits(3);
      } else {
        repeat = 11 + bits(7);
      }
      // With i at nlen + ndist - 2, a repeat of 3 would overrun and is refused.
      if (i + repeat > nlen + ndist) throw DecodeError{"invalid bit length repeat"};
      while (repeat-- > 0) lengths[i++] = value;
    }
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0) throw DecodeError{"missing end-of-block code"};
    dyn_lit.build(std::span<const std::uint8_t>(lengths.data(), nlen));
    dyn_dist.build(std::span<const std::uint8_t>(lengths.data() + nlen, ndist));
  }

  std::size_t copy_stored(std::span<std::uint8_t> out) {
    std::size_t p = 0;
    // Whole bytes still in the bit buffer come first.
    while (p < out.size() && stored_left > 0 && bitcnt >= 8) {
      const auto b = static_cast<std::uint8_t>(bitbuf & 0xFF);
      bitbuf >>= 8;
      bitcnt -= 8;
      out[p++] = b;
      put(b);
      --stored_left;
    }
    // Reached only once the bit buffer is empty: after alignment bitcnt is a multiple of 8, so the
    // loop above leaves 0 bits. Bytes are then copied straight from the input buffer.
    while (p < out.size() && stored_left > 0) {
      if (in_pos == in_len && !fill_input()) throw DecodeError{"unexpected end of compressed data"};
      const std::size_t n =
          std::min({out.size() - p, static_cast<std::size_t>(stored_left), in_len - in_pos});
      std::memcpy(out.data() + p, input.data() + in_pos, n);
      for (std::size_t k = 0; k < n; ++k) put(input[in_pos + k]);
      in_pos += n;
      p += n;
      stored_left -= static_cast<std::uint32_t>(n);
    }
    // A block only partly copied stays in Stored mode for the next `read`.
    if (stored_left == 0) mode = end_of_block();
    return p;
  }

  std::size_t decode_codes(std::span<std::uint8_t> out) {
    std::size_t p = 0;
    while (p < out.size()) {
      if (match_len > 0) {
        // Copies byte by byte through the window, so a distance shorter than the length repeats
        // itself: distance 1 and length 4 after "a" gives "aaaa".
        const std::size_t n = std::min<std::size_t>(match_len, out.size() - p);
        for (std::size_t k = 0; k < n; ++k) {
          // Unsigned subtraction wraps, and the mask brings it back into the window.
          const std::uint8_t b = window[(wpos - match_dist) & kWindowMask];
          out[p++] = b;
          put(b);
        }
        match_len -= static_cast<std::uint32_t>(n);
        continue;
      }
      const int sym = decode(*lit, "literal/length");
      if (sym < 256) {
        const auto b = static_cast<std::uint8_t>(sym);
        out[p++] = b;
        put(b);
        continue;
      }
      if (sym == 256) {
        mode = end_of_block();
        break;
      }
      // Symbols 257-285 map to indexes 0-28; 286 and 287 fall outside and are refused.
      const auto li = static_cast<std::size_t>(sym - 257);
      if (li >= kLengthBase.size()) throw DecodeError{"invalid literal/length code"};
      // Symbol 269 is index 12: base 19 plus 2 extra bits, giving 19-22.
      const std::uint32_t len = kLengthBase[li] + bits(kLengthExtra[li]);
      const auto di = static_cast<std::size_t>(decode(*dist, "distance"));
      if (di >= kDistanceBase.size()) throw DecodeError{"invalid distance code"};
      const std::uint32_t d = kDistanceBase[di] + bits(kDistanceExtra[di]);
      // `total` runs across blocks, so a match may reach into earlier blocks, but never before the
      // first byte.
      if (d > total) throw DecodeError{"invalid distance too far back"};
      // The copy happens at the top of the loop, or in the next `read` when the span is full.
      match_len = len;
      match_dist = d;
    }
    return p;
  }
};

Deflate64Reader::Deflate64Reader(ByteSource source) : s_(std::make_unique<State>()) {
  s_->source = std::move(source);
}

Deflate64Reader::~Deflate64Reader() = default;

// Bytes produced so far across all calls; it also counts bytes of a call that then failed.
std::uint64_t Deflate64Reader::total_out() const {
  return s_->total;
}

// Fills `out` completely unless the stream ends. A short count means Done, and every call after
// that returns 0. An empty span returns 0 without decoding anything.
std::expected<std::size_t, std::string> Deflate64Reader::read(std::span<std::uint8_t> out) {
  State& s = *s_;
  std::size_t p = 0;
  try {
    while (p < out.size()) {
      if (s.mode == State::Mode::Failed) return std::unexpected(s.error);
      if (s.mode == State::Mode::Done) break;
      if (s.mode == State::Mode::Header) {
        s.read_header();
      } else if (s.mode == State::Mode::Stored) {
        p += s.copy_stored(out.subspan(p));
      } else {
        p += s.decode_codes(out.subspan(p));
      }
    }
  } catch (const DecodeError& e) {
    s.mode = State::Mode::Failed;
    s.error = e.text;
    return std::unexpected(s.error);
  }
  return p;
}

}  // namespace vm::install
