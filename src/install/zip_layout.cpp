/*
 * Checks a zip file's layout against libzip's view of it before anything is unpacked.
 * read_directory scans the file's tail for an end record and follows any ZIP64 locator. It then
 * reads every central-directory record through one DirectoryReader, with read_entry and
 * apply_extra decoding each record in turn. check_zip_layout compares each record's name and sizes
 * with libzip's entry at the same index. It then orders the records by local-header offset and
 * reads each local header, so no entry's header or data may run into the next entry or the central
 * directory.
 */
#include "install/zip_layout.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace vm::install {
namespace {

// Record signatures, compared with the first four bytes of each record read as little-endian.
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
// Fixed parts of the records; variable-length name, extra and comment fields follow each of them.
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
// The largest end-record comment, since its length field is 16 bits; it bounds how far back the
// end record can sit.
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kUnicodePathExtra = 0x7075;  // Info-ZIP's UTF-8 name
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
// Offsets stay within what a signed off_t can hold, so offset + size never overflows the pread
// argument.
constexpr std::uint64_t kMaxOffset = INT64_MAX;
// Minimum refill for DirectoryReader, so small records do not each cost a pread.
constexpr std::size_t kReadChunk = 64 * 1024;

// libzip's words for a directory that does not fit the file.
constexpr std::string_view kInconsistent = "Zip archive inconsistent";

// Every layout mismatch answers this one text, the same as libzip's own.
std::unexpected<std::string> inconsistent() {
  return std::unexpected(std::string(kInconsistent));
}

// Little-endian reads from a byte string; the caller guarantees the bytes exist. le32 and le64 are
// built from two halves, so le32 of bytes 50 4B 03 04 gives 0x04034b50.
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | (std::uint32_t{le16(b, at + 2)} << 16);
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return le32(b, at) | (std::uint64_t{le32(b, at + 4)} << 32);
}

// Exactly `size` bytes at `offset`; a file that ends sooner does not fit its directory.
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  // Written as a subtraction so that offset + size cannot wrap.
  if (offset > kMaxOffset - size) return inconsistent();
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    // An interrupted read is retried rather than failed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(files::os_error_text(errno));
    // End of file before `size` bytes means the directory points past the file.
    if (n == 0) return inconsistent();
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// The central directory, read front to back through one buffer of at least 64 KiB.
class DirectoryReader {
 public:
  DirectoryReader(int fd, std::uint64_t begin, std::uint64_t end)
      : fd_(fd), pos_(begin), end_(end) {}

  // The next `n` bytes; the view lasts until the next call.
  std::expected<std::string_view, std::string> take(std::size_t n) {
    // A request past the directory's end fails before any read.
    if (n > end_ - pos_) return inconsistent();
    if (buf_.size() - used_ < n) {
      // Only the unread remainder is kept. For example, with 10 bytes left and 46 needed, it reads
      // max(36, 65536) bytes, capped at the directory's end. That read always covers the
      // shortfall, because n fits before end_.
      buf_.erase(0, used_);
      used_ = 0;
      const std::uint64_t buffered_to = pos_ + buf_.size();
      const std::uint64_t want =
          std::min<std::uint64_t>(std::max(n - buf_.size(), kReadChunk), end_ - buffered_to);
      auto more = read_at(fd_, buffered_to, static_cast<std::size_t>(want));
      if (!more) return std::unexpected(more.error());
      buf_ += *more;
    }
    const std::string_view out(buf_.data() + used_, n);
    used_ += n;
    pos_ += n;
    return out;
  }

 private:
  int fd_;
  // pos_ is the file position of the next unread byte; buf_ holds bytes from pos_ onward, starting
  // at index used_.
  std::uint64_t pos_;
  std::uint64_t end_;
  std::string buf_;
  std::size_t used_ = 0;
};

struct Entry {
  std::string name;  // the directory's bytes
  std::optional<std::string> unicode_name;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of the local header
};

// The extra fields an entry's record may need: the 64-bit sizes and offset, which stand in order
// for each 32-bit field that holds 0xFFFFFFFF, and a UTF-8 name. A damaged tail is ignored, as
// readers do; a 64-bit value that is needed but missing is not.
bool apply_extra(std::string_view extra, Entry& e) {
  // A 32-bit field at its maximum means the real value is in the ZIP64 extra field.
  const bool big_size = e.size == kMax32;
  const bool big_compressed = e.compressed == kMax32;
  const bool big_offset = e.offset == kMax32;
  bool need64 = big_size || big_compressed || big_offset;
  // Each extra field is a 2-byte id, a 2-byte length and then its data; the loop stops at a header
  // that would run past the end.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = le16(extra, at);
    const std::size_t len = le16(extra, at + 2);
    if (at + 4 + len > extra.size()) break;
    const std::string_view data = extra.substr(at + 4, len);
    // Only the first ZIP64 field that is needed is used; any later one is skipped, because need64
    // is then false.
    if (id == kZip64Extra && need64) {
      std::size_t used = 0;
      auto next = [&](std::uint64_t& field) {
        if (used + 8 > data.size()) return false;
        field = le64(data, used);
        used += 8;
        return true;
      };
      // The 64-bit values appear only for the flagged fields, in the order size, compressed size,
      // offset. A field too short for one of them fails the record.
      if ((big_size && !next(e.size)) || (big_compressed && !next(e.compressed)) ||
          (big_offset && !next(e.offset))) {
        return false;
      }
      need64 = false;
    } else if (id == kUnicodePathExtra && len > 5 && data[0] == 1) {
      e.unicode_name = std::string(data.substr(5));
    }
    at += 4 + len;
  }
  // False only when a 32-bit field was flagged but no ZIP64 field supplied it.
  return !need64;
}

std::expected<Entry, std::string> read_entry(DirectoryReader& dir) {
  auto head = dir.take(kCentralHeaderSize);
  if (!head) return std::unexpected(head.error());
  if (le32(*head, 0) != kCentralHeaderSig) return inconsistent();
  Entry e;
  e.compressed = le32(*head, 20);
  e.size = le32(*head, 24);
  // Fixed offsets in the central header: compressed size at 20, size at 24, name/extra/comment
  // lengths at 28–32, local header offset at 42.
  e.offset = le32(*head, 42);
  const std::size_t name_len = le16(*head, 28);
  const std::size_t extra_len = le16(*head, 30);
  const std::size_t comment_len = le16(*head, 32);
  auto name = dir.take(name_len);
  if (!name) return std::unexpected(name.error());
  e.name = std::string(*name);
  auto extra = dir.take(extra_len);
  if (!extra) return std::unexpected(extra.error());
  if (!apply_extra(*extra, e)) return inconsistent();
  // The comment is consumed only to reach the next record.
  if (auto comment = dir.take(comment_len); !comment) return std::unexpected(comment.error());
  return e;
}

struct Directory {
  std::uint64_t begin = 0;  // where the central directory starts: the end of the entries' area
  std::vector<Entry> entries;
};

// The directory an end record at `end_at` (a position in the file) describes, when it is
// plausible and holds exactly `count` entries. With a ZIP64 locator in front, its record's
// values count, as libzip takes them.
std::optional<Directory> directory_from_end(int fd, std::string_view tail, std::uint64_t tail_at,
                                            std::size_t at, std::uint64_t count) {
  // An end record whose comment would run past the file's end is not the real one.
  if (at + kEndSize + le16(tail, at + 20) > tail.size()) return std::nullopt;  // comment
  std::uint64_t entries = le16(tail, at + 10);
  std::uint64_t size = le32(tail, at + 12);
  std::uint64_t offset = le32(tail, at + 16);
  std::uint64_t limit = tail_at + at;
  // Only single-disk archives are accepted: both disk numbers 0 and the disk's entry count equal
  // to the total.
  bool one_disk =
      le16(tail, at + 4) == 0 && le16(tail, at + 6) == 0 && le16(tail, at + 8) == entries;
  // A ZIP64 locator sits immediately before the end record; its bytes 8–15 give the ZIP64 end
  // record's offset.
  if (at >= kZip64LocatorSize && le32(tail, at - kZip64LocatorSize) == kZip64LocatorSig) {
    const std::uint64_t record_at = le64(tail, at - kZip64LocatorSize + 8);
    // The ZIP64 record must fit wholly before the locator.
    if (record_at > limit - kZip64LocatorSize ||
        limit - kZip64LocatorSize - record_at < kZip64EndSize) {
      return std::nullopt;
    }
    const auto record = read_at(fd, record_at, kZip64EndSize);
    if (!record || le32(*record, 0) != kZip64EndSig) return std::nullopt;
    entries = le64(*record, 32);
    size = le64(*record, 40);
    offset = le64(*record, 48);
    one_disk = le32(*record, 16) == 0 && le32(*record, 20) == 0 && le64(*record, 24) == entries;
    // From here the directory must end before the ZIP64 record instead of before the end record.
    limit = record_at;
  }
  // The count must match libzip's, and the directory must lie between its offset and the record
  // that describes it.
  if (!one_disk || entries != count || offset > limit || size > limit - offset) return std::nullopt;

  Directory dir;
  dir.begin = offset;
  // The reservation is safe because count was already checked against the record.
  dir.entries.reserve(static_cast<std::size_t>(count));
  DirectoryReader reader(fd, offset, offset + size);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto e = read_entry(reader);
    if (!e) return std::nullopt;
    dir.entries.push_back(std::move(*e));
  }
  return dir;
}

// The central directory of the file: the last end record in the file's final 64 KiB (and a bit)
// whose directory reads in full with `count` entries.
std::expected<Directory, std::string> read_directory(int fd, std::uint64_t count) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(files::os_error_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Enough bytes for the longest comment plus the end record and a ZIP64 locator before it, or the
  // whole file if it is shorter.
  const std::size_t window = static_cast<std::size_t>(
      std::min<std::uint64_t>(file_size, kMaxComment + kEndSize + kZip64LocatorSize));
  if (window < kEndSize) return inconsistent();
  const auto tail = read_at(fd, file_size - window, window);
  if (!tail) return std::unexpected(tail.error());
  // Scans backward from the last position an end record can start. A false match, such as the
  // signature inside a comment, fails directory_from_end and the scan goes on further back.
  for (std::size_t at = window - kEndSize + 1; at-- > 0;) {
    if (le32(*tail, at) != kEndSig) continue;
    if (auto dir = directory_from_end(fd, *tail, file_size - window, at, count)) return *dir;
  }
  return inconsistent();
}

// The entry's name for the user: libzip's reading of it.
std::string shown_name(zip_t* za, std::size_t index, const Entry& e) {
  // libzip's name is preferred; the directory's raw bytes serve only when libzip gives none, and
  // either is made valid UTF-8 for display.
  const char* name = zip_get_name(za, index, 0);
  return to_valid_utf8(name != nullptr ? std::string_view(name) : std::string_view(e.name));
}

}  // namespace

std::expected<void, std::string> check_zip_layout(int fd, zip_t* za,
                                                  std::vector<ZipEntrySpan>* spans) {
  // A negative count is libzip's error value.
  const zip_int64_t signed_count = zip_get_num_entries(za, 0);
  if (signed_count < 0) return inconsistent();
  auto dir = read_directory(fd, static_cast<std::uint64_t>(signed_count));
  if (!dir) return std::unexpected(dir.error());
  const std::vector<Entry>& entries = dir->entries;

  // The entries read here are the ones libzip unpacks.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW asks for the name bytes as stored, so they can be compared with the
    // directory's bytes or its UTF-8 extra name.
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) return inconsistent();
    constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE;
    if ((st.valid & kNeeded) != kNeeded) return inconsistent();
    const std::string_view name(st.name);
    const Entry& e = entries[i];
    if ((name != e.name && name != e.unicode_name) || st.size != e.size ||
        st.comp_size != e.compressed) {
      return inconsistent();
    }
  }

  // Each entry, in file order, ends before the next begins.
  std::vector<ZipEntrySpan> found(entries.size());
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so entries sharing an offset keep index order. The second of them then gets a limit
  // equal to its own offset, no room, and is reported as an overlap.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].offset < entries[b].offset;
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Entry& e = entries[order[k]];
    const bool last = k + 1 == order.size();
    // Each entry must end before the next local header; the last must end before the central
    // directory.
    const std::uint64_t limit = last ? dir->begin : entries[order[k + 1]].offset;
    auto overlap = [&] {
      return std::unexpected(fmt::format("Entry data overlaps {} ({})",
                                         last ? "the central directory" : "the next entry",
                                         shown_name(za, order[k], e)));
    };
    // An offset past its limit leaves no room at all.
    const std::uint64_t room = e.offset <= limit ? limit - e.offset : 0;
    if (room < kLocalHeaderSize + e.name.size()) return overlap();
    const auto head = read_at(fd, e.offset, kLocalHeaderSize + e.name.size());
    if (!head) return std::unexpected(head.error());
    if (le32(*head, 0) != kLocalHeaderSig) {
      return std::unexpected(
          fmt::format("Local header not found ({})", shown_name(za, order[k], e)));
    }
    // The local header's name length is at 26 and its extra length at 28. The local name must
    // match the directory's bytes exactly, not the UTF-8 extra name.
    if (le16(*head, 26) != e.name.size() ||
        std::string_view(*head).substr(kLocalHeaderSize) != e.name) {
      return std::unexpected(
          fmt::format("Local header names another file ({})", shown_name(za, order[k], e)));
    }
    // For example, an entry at 100 with an 8-byte name and a 4-byte local extra has a 42-byte
    // header, so its data starts at 142.
    const std::uint64_t header = kLocalHeaderSize + e.name.size() + le16(*head, 28);
    if (room < header || room - header < e.compressed) return overlap();
    found[order[k]] = ZipEntrySpan{e.offset + header, e.compressed};
  }
  // `spans` is written only when every entry passed.
  if (spans != nullptr) *spans = std::move(found);
  return {};
}

}  // namespace vm::install
