#pragma once
// Zip fixtures made at test time: archives written with libzip, archives written byte by byte
// (for headers no honest writer produces), hand-built deflate and enhanced-deflate streams, child
// processes (7-Zip, unzip), and whole-folder snapshots to compare trees byte for byte.
//
// Header-only and free of GoogleTest so that the benchmarks can use it too; failures throw
// std::runtime_error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vm::test::zipfx {

namespace fs = std::filesystem;

// ---- plain helpers -----------------------------------------------------------------------------

inline std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                          reinterpret_cast<const Bytef*>(data.data()),
                                          static_cast<uInt>(data.size())));
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `block` pseudo-random bytes (incompressible on their own) written `repeats` times: the repeats
// can only be found as matches `block` bytes back.
inline std::string repeated_random(std::size_t block, int repeats, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string one(block, '\0');
  for (char& c : one) c = static_cast<char>(rng() & 0xFF);
  std::string out;
  for (int i = 0; i < repeats; ++i) out += one;
  return out;
}

// Lines of text that compress well but not trivially.
inline std::string text_lines(std::size_t lines, std::uint32_t seed) {
  static constexpr const char* kWords[] = {"runway", "taxiway", "apron",   "tower",    "approach",
                                           "flaps",  "gear",    "heading", "altitude", "vector",
                                           "ils",    "vor",     "ndb",     "metar",    "squawk"};
  std::mt19937 rng(seed);
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += std::to_string(i);
    for (int w = 0; w < 8; ++w) {
      out += ' ';
      out += kWords[rng() % std::size(kWords)];
    }
    out += '\n';
  }
  return out;
}

// ---- zlib ---------------------------------------------------------------------------------------

inline std::string raw_deflate(std::string_view data, int level = Z_DEFAULT_COMPRESSION,
                               int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Plain (32 KiB window) raw inflate. Answers Z_STREAM_END when the stream decoded completely, or
// the error zlib reported (Z_DATA_ERROR for codes it does not know).
inline int raw_inflate(std::string_view compressed, std::string* out = nullptr) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string result;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    result.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended early
  }
  inflateEnd(&z);
  if (out != nullptr) *out = std::move(result);
  return rc;
}

// ---- archives written with libzip ---------------------------------------------------------------

struct Item {
  std::string name;  // a folder ends with "/"
  std::string data;
  bool deflate = true;
};

inline void write_zip(const fs::path& path, const std::vector<Item>& items) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open for writing failed");
  for (const Item& item : items) {
    zip_int64_t index = -1;
    if (!item.name.empty() && item.name.back() == '/') {
      index = zip_dir_add(za, item.name.substr(0, item.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
      index = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(src);
      if (index >= 0) {
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                                 item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
      }
    }
    if (index < 0) {
      std::string why = zip_strerror(za);
      zip_discard(za);
      throw std::runtime_error("adding " + item.name + ": " + why);
    }
  }
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close: " + why);
  }
}

// The raw (still compressed) bytes and the compression method of one entry.
struct RawData {
  std::string bytes;
  std::uint16_t method = 0;
};

inline RawData raw_entry(const fs::path& path, std::string_view name) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) throw std::runtime_error("cannot open " + path.string());
  const std::string n(name);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, n.c_str(), 0, &st) != 0) {
    zip_discard(za);
    throw std::runtime_error("no entry " + n);
  }
  zip_file_t* f = zip_fopen_index(za, st.index, ZIP_FL_COMPRESSED);
  if (f == nullptr) {
    zip_discard(za);
    throw std::runtime_error("cannot read entry " + n);
  }
  RawData out;
  out.method = st.comp_method;
  out.bytes.resize(st.comp_size);
  const zip_int64_t got = zip_fread(f, out.bytes.data(), out.bytes.size());
  zip_fclose(f);
  zip_discard(za);
  if (got != static_cast<zip_int64_t>(st.comp_size)) throw std::runtime_error("short read " + n);
  return out;
}

// ---- archives written byte by byte --------------------------------------------------------------

inline constexpr std::uint8_t kHostDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;

// One entry exactly as the headers will say it: nothing is checked or computed here.
struct RawEntry {
  std::string name;
  std::string compressed;  // the bytes stored after the local header
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint8_t host = kHostDos;
  std::uint32_t external_attributes = 0;
  std::uint16_t flags = 0x0800;  // names are UTF-8
  // The layout, for archives no honest writer produces, and the variants honest writers use.
  std::optional<std::string> local_name{};            // the local header's name, when it differs
  std::optional<std::size_t> shares_header_of{};      // index of an earlier entry: no local header
                                                      // of its own, the record points at that one's
  std::optional<std::uint32_t> claimed_compressed{};  // the records' compressed size, when it lies
  bool zip64 = false;       // sizes and offset in ZIP64 extra fields; ZIP64 end records follow
  bool descriptor = false;  // flag bit 3: zeros in the local header, a data descriptor after
};

inline RawEntry stored_entry(std::string name, std::string_view data) {
  return {std::move(name), std::string(data), 0, crc_of(data), data.size()};
}

inline RawEntry deflated_entry(std::string name, std::string_view data) {
  return {std::move(name), raw_deflate(data), 8, crc_of(data), data.size()};
}

inline RawEntry folder_entry(std::string name) {
  return {std::move(name), "", 0, 0, 0};
}

namespace detail {
inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
}  // namespace detail

// A zip with exactly these entries (sizes below 4 GiB). With any `zip64` entry, the archive ends
// with a ZIP64 end record and locator and the classic end record says 0xFFFF/0xFFFFFFFF.
inline std::string raw_zip_bytes(const std::vector<RawEntry>& entries) {
  using detail::put16;
  using detail::put32;
  auto put64 = [](std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
  };
  std::string out;
  std::string central;
  std::vector<std::uint32_t> offsets;
  bool any_zip64 = false;
  const std::uint32_t dos_time = 0x6000;  // 12:00:00
  const std::uint32_t dos_date = 0x5A21;  // 2025-01-01
  for (const RawEntry& e : entries) {
    any_zip64 = any_zip64 || e.zip64;
    const std::uint32_t compressed =
        e.claimed_compressed.value_or(static_cast<std::uint32_t>(e.compressed.size()));
    const std::uint16_t needed = e.zip64 ? 45 : e.method == 9 ? 21 : 20;
    const std::uint16_t flags = e.descriptor ? e.flags | 0x0008 : e.flags;
    if (e.shares_header_of) {
      offsets.push_back(offsets.at(*e.shares_header_of));
    } else {
      offsets.push_back(static_cast<std::uint32_t>(out.size()));
      const std::string& local_name = e.local_name.value_or(e.name);
      std::string local_extra;
      if (e.zip64) {
        put16(local_extra, 0x0001);
        put16(local_extra, 16);
        put64(local_extra, e.descriptor ? 0 : e.size);
        put64(local_extra, e.descriptor ? 0 : compressed);
      }
      put32(out, 0x04034b50);
      put16(out, needed);
      put16(out, flags);
      put16(out, e.method);
      put16(out, dos_time);
      put16(out, dos_date);
      put32(out, e.descriptor ? 0 : e.crc);
      put32(out, e.zip64 ? 0xFFFFFFFF : e.descriptor ? 0 : compressed);
      put32(out, e.zip64 ? 0xFFFFFFFF : e.descriptor ? 0 : static_cast<std::uint32_t>(e.size));
      put16(out, static_cast<std::uint32_t>(local_name.size()));
      put16(out, static_cast<std::uint32_t>(local_extra.size()));
      out += local_name;
      out += local_extra;
      out += e.compressed;
      if (e.descriptor) {
        put32(out, 0x08074b50);
        put32(out, e.crc);
        if (e.zip64) {
          put64(out, compressed);
          put64(out, e.size);
        } else {
          put32(out, compressed);
          put32(out, static_cast<std::uint32_t>(e.size));
        }
      }
    }

    std::string extra;
    if (e.zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, e.size);
      put64(extra, compressed);
      put64(extra, offsets.back());
    }
    put32(central, 0x02014b50);
    put16(central, (static_cast<std::uint32_t>(e.host) << 8) | 63);
    put16(central, needed);
    put16(central, flags);
    put16(central, e.method);
    put16(central, dos_time);
    put16(central, dos_date);
    put32(central, e.crc);
    put32(central, e.zip64 ? 0xFFFFFFFF : compressed);
    put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.size));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.external_attributes);
    put32(central, e.zip64 ? 0xFFFFFFFF : offsets.back());
    central += e.name;
    central += extra;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  if (any_zip64) {
    const auto record_offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x06064b50);
    put64(out, 44);  // the record's size after this field
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, any_zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, any_zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, any_zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, any_zip64 ? 0xFFFFFFFF : cd_offset);
  put16(out, 0);
  return out;
}

inline void write_raw_zip(const fs::path& path, const std::vector<RawEntry>& entries) {
  write_bytes(path, raw_zip_bytes(entries));
}

// ---- hand-built (enhanced) deflate streams
// -------------------------------------------------------

// Writes bits least significant first, as deflate packs them.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) put((value >> i) & 1u);
  }
  // A Huffman code goes most significant bit first.
  void code(std::uint32_t value, unsigned length) {
    for (unsigned i = length; i-- > 0;) put((value >> i) & 1u);
  }
  void align() {
    while (used_ != 0) put(0);
  }
  void byte(std::uint8_t b) { bits(b, 8); }
  std::string finish() {
    align();
    return out_;
  }

 private:
  void put(unsigned bit) {
    if (used_ == 0) out_ += '\0';
    if (bit != 0) out_.back() = static_cast<char>(out_.back() | (1 << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string out_;
  unsigned used_ = 0;
};

// One step of LZ77 output: a literal, or `length` bytes copied from `distance` back. With `as285`
// the length goes out as symbol 285 with 16 extra bits (enhanced deflate only).
struct Step {
  bool match = false;
  std::uint8_t literal = 0;
  std::uint32_t length = 0;
  std::uint32_t distance = 0;
  bool as285 = false;
};

inline Step lit(char c) {
  return {false, static_cast<std::uint8_t>(c), 0, 0, false};
}
inline Step copy(std::uint32_t length, std::uint32_t distance, bool as285 = false) {
  return {true, 0, length, distance, as285};
}

inline void fixed_symbol(BitWriter& w, unsigned sym) {
  if (sym < 144) {
    w.code(0x30 + sym, 8);
  } else if (sym < 256) {
    w.code(0x190 + (sym - 144), 9);
  } else if (sym < 280) {
    w.code(sym - 256, 7);
  } else {
    w.code(0xC0 + (sym - 280), 8);
  }
}

// A fixed-Huffman block of enhanced deflate holding `steps`.
inline void fixed_block(BitWriter& w, const std::vector<Step>& steps, bool final) {
  static constexpr std::uint16_t kLenBase[] = {3,  4,  5,  6,   7,   8,   9,   10, 11, 13,
                                               15, 17, 19, 23,  27,  31,  35,  43, 51, 59,
                                               67, 83, 99, 115, 131, 163, 195, 227};
  static constexpr std::uint8_t kLenExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                               2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
  static constexpr std::uint32_t kDistBase[] = {
      1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
      49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
      2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
  static constexpr std::uint8_t kDistExtra[] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
  w.bits(final ? 1 : 0, 1);
  w.bits(1, 2);
  for (const Step& s : steps) {
    if (!s.match) {
      fixed_symbol(w, s.literal);
      continue;
    }
    if (s.as285) {
      fixed_symbol(w, 285);
      w.bits(s.length - 3, 16);
    } else {
      unsigned i = 27;
      while (kLenBase[i] > s.length) --i;
      if (s.length - kLenBase[i] >= (1u << kLenExtra[i])) throw std::runtime_error("length");
      fixed_symbol(w, 257 + i);
      w.bits(s.length - kLenBase[i], kLenExtra[i]);
    }
    unsigned d = 31;
    while (kDistBase[d] > s.distance) --d;
    w.code(d, 5);
    w.bits(s.distance - kDistBase[d], kDistExtra[d]);
  }
  fixed_symbol(w, 256);
}

// A stored block (at most 65,535 bytes).
inline void stored_block(BitWriter& w, std::string_view data, bool final) {
  w.bits(final ? 1 : 0, 1);
  w.bits(0, 2);
  w.align();
  w.bits(static_cast<std::uint32_t>(data.size()), 16);
  w.bits(static_cast<std::uint32_t>(data.size()) ^ 0xFFFFu, 16);
  for (char c : data) w.byte(static_cast<std::uint8_t>(c));
}

// What `steps` decode to, appended to `out`.
inline void apply_steps(const std::vector<Step>& steps, std::string& out) {
  for (const Step& s : steps) {
    if (!s.match) {
      out += static_cast<char>(s.literal);
      continue;
    }
    if (s.distance > out.size()) throw std::runtime_error("distance beyond the start");
    for (std::uint32_t i = 0; i < s.length; ++i) out += out[out.size() - s.distance];
  }
}

inline std::vector<Step> literals(std::string_view text) {
  std::vector<Step> steps;
  for (char c : text) steps.push_back(lit(c));
  return steps;
}

// An enhanced-deflate stream with two length-285 matches (1,026 and the longest, 65,538 bytes),
// and what it decodes to. Plain inflate reads the 16 extra bits of the first as distance code 31
// and refuses the stream.
struct BuiltStream {
  std::string compressed;
  std::string expected;
};

inline BuiltStream length285_stream() {
  std::vector<Step> steps = literals("Velmora enhanced deflate: ");
  steps.push_back(copy(1026, 26, true));
  for (const Step& s : literals(" / runway 27L")) steps.push_back(s);
  steps.push_back(copy(65538, 13, true));
  steps.push_back(copy(258, 1));
  for (const Step& s : literals("end\n")) steps.push_back(s);
  BitWriter w;
  fixed_block(w, steps, true);
  BuiltStream out;
  out.compressed = w.finish();
  apply_steps(steps, out.expected);
  return out;
}

// A stream whose matches reach 40,000 and then 65,536 bytes back (distance codes 30 and 31) over
// two stored blocks of random bytes.
inline BuiltStream far_distance_stream() {
  const std::string head = repeated_random(40000, 1, 7);
  const std::string tail = repeated_random(30000, 1, 8);
  BitWriter w;
  stored_block(w, head, false);
  stored_block(w, tail, false);
  std::vector<Step> steps = {copy(258, 40000), lit('|'), copy(200, 65536), copy(100, 32769)};
  fixed_block(w, steps, true);
  BuiltStream out;
  out.compressed = w.finish();
  out.expected = head + tail;
  apply_steps(steps, out.expected);
  return out;
}

// ---- child processes ----------------------------------------------------------------------------

struct RunResult {
  int code = -1;       // exit code, 128 + signal, or -1 when it could not start
  std::string output;  // standard output and error together
};

// Runs `argv` (looked up in PATH, no shell) in `cwd` when given, collecting its output.
inline RunResult run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  RunResult result;
  if (rc != 0) {
    ::close(pipefd[0]);
    result.output = std::strerror(rc);
    return result;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The first of `names` found in PATH.
inline std::optional<std::string> find_program(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (const char* name : names) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const fs::path dir(std::string(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (::access((dir / name).c_str(), X_OK) == 0) return (dir / name).string();
    }
  }
  return std::nullopt;
}

// Debian's 7-Zip is "7zz"; other builds call it "7z".
inline std::optional<std::string> seven_zip() {
  return find_program({"7z", "7zz"});
}

// Writes a method-9 zip of everything inside `source` with 7-Zip.
inline void seven_zip_deflate64(const std::string& exe, const fs::path& source,
                                const fs::path& zip) {
  fs::remove(zip);
  const RunResult r = run({exe, "a", "-tzip", "-mm=Deflate64", "-mx=9", zip.string(), "."}, source);
  if (r.code != 0) throw std::runtime_error("7-Zip failed: " + r.output);
}

// ---- folder snapshots ---------------------------------------------------------------------------

// Every item below `dir` by relative path: a file's bytes, "<dir>" for a folder, "-> target" for a
// link. Two equal snapshots mean equal trees, byte for byte.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "<dir>";
    } else {
      out[rel] = read_bytes(it->path());
    }
  }
  return out;
}

}  // namespace vm::test::zipfx
