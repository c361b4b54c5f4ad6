#include "install/unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/parallel.hpp"
#include "base/seeded_hash.hpp"
#include "base/utf8.hpp"
#include "install/deflate64.hpp"
#include "install/placement.hpp"
#include "install/zip_layout.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

constexpr std::uint16_t kMethodStored = ZIP_CM_STORE;
constexpr std::uint16_t kMethodDeflate = ZIP_CM_DEFLATE;
constexpr std::uint16_t kMethodDeflate64 = ZIP_CM_DEFLATE64;

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

// Paths named inside an archive: a set whose hash the archive's author cannot aim at.
using NameSet = std::unordered_set<std::string, SeededHash, std::equal_to<>>;

std::string text_of(zip_error_t* e) {
  return zip_reader_text(zip_error_code_zip(e), zip_error_strerror(e));
}
std::string archive_error(zip_t* za) {
  return text_of(zip_get_error(za));
}

std::string could_not_read(std::string_view why) {
  return fmt::format("could not read the archive: {}", why);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// ---- the archive's file, read with pread -------------------------------------------------------

// libzip's source for the archive's directory: the file read with pread (no seeks, no stdio
// buffer). Small reads (the directory's records, each entry's local header) are served from a block
// read ahead; large ones (entry data) go straight to the caller's buffer.
struct PreadSource {
  static constexpr std::size_t kBlock = 16 * 1024;

  int fd = -1;
  zip_uint64_t size = 0;
  zip_uint64_t pos = 0;
  zip_error_t error{};
  std::vector<std::uint8_t> block;
  zip_uint64_t block_at = 0;
  std::size_t block_len = 0;

  // pread until `n` bytes or the end of the file; -1 with `error` set on failure.
  zip_int64_t read_at(void* out, std::size_t n, zip_uint64_t at) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r =
          ::pread(fd, static_cast<std::uint8_t*>(out) + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        zip_error_set(&error, ZIP_ER_READ, errno);
        return -1;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return static_cast<zip_int64_t>(got);
  }

  zip_int64_t read(void* out, zip_uint64_t len) {
    if (pos >= size) return 0;
    const auto want = static_cast<std::size_t>(std::min(len, size - pos));
    if (pos < block_at || pos >= block_at + block_len) {
      if (want >= kBlock) {
        const zip_int64_t n = read_at(out, want, pos);
        if (n > 0) pos += static_cast<zip_uint64_t>(n);
        return n;
      }
      block.resize(kBlock);
      const zip_int64_t n = read_at(block.data(), kBlock, pos);
      if (n <= 0) return n;
      block_at = pos;
      block_len = static_cast<std::size_t>(n);
    }
    const auto offset = static_cast<std::size_t>(pos - block_at);
    const std::size_t n = std::min(want, block_len - offset);
    std::memcpy(out, block.data() + offset, n);
    pos += n;
    return static_cast<zip_int64_t>(n);
  }
};

zip_int64_t pread_source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<PreadSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return s->read(data, len);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(s->pos, s->size, data, len, &s->error);
      if (to < 0) return -1;
      s->pos = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// A read-only archive handle over `fd`; `err` says why there is none.
zip_t* open_archive(int fd, std::uint64_t size, zip_error_t* err) {
  auto* state = new PreadSource;
  state->fd = fd;
  state->size = size;
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function_create(pread_source, state, err);
  if (src == nullptr) {
    zip_error_fini(&state->error);
    delete state;
    return nullptr;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, err);
  if (za == nullptr) zip_source_free(src);  // frees the state too
  return za;
}

// ---- one entry's bytes ------------------------------------------------------------------------

// What one unpacking thread keeps from entry to entry: its buffers and its inflate state.
struct Scratch {
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kCopyBufferSize);
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kCompressedBufferSize);
  z_stream z{};
  bool z_ready = false;

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (z_ready) inflateEnd(&z);
  }
};

// An entry's stored bytes, read with pread from where the layout check found them.
class StoredBytes {
 public:
  StoredBytes(int fd, const ZipEntrySpan& span)
      : fd_(fd), at_(span.offset), left_(span.compressed) {}

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (want == 0) return 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(at_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(reader_text(ZIP_ER_READ, errno));
      if (n == 0) return std::unexpected(reader_text(ZIP_ER_EOF, 0));
      at_ += static_cast<std::uint64_t>(n);
      left_ -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

  // libzip's words for a failure of this kind.
  static std::string reader_text(int zip_code, int sys_code) {
    zip_error_t e;
    zip_error_init(&e);
    zip_error_set(&e, zip_code, sys_code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
  }

 private:
  int fd_;
  std::uint64_t at_;
  std::uint64_t left_;
};

// An entry's bytes as they unpack: stored entries are copied, deflate goes through zlib and
// enhanced deflate through our own decoder, so that the only CRC-32 over the bytes is the one
// the writer computes.
class EntryData {
 public:
  EntryData(int fd, const ZipEntrySpan& span) : raw_(fd, span) {}
  EntryData(const EntryData&) = delete;  // the enhanced-deflate reader holds on to raw_
  EntryData& operator=(const EntryData&) = delete;

  // Sets up the decoder for `method`; a deflate entry uses the thread's inflate state.
  std::expected<void, std::string> start(std::uint16_t method, Scratch& scratch) {
    if (method == kMethodDeflate64) {
      deflate64_ = std::make_unique<Deflate64Reader>(
          [raw = &raw_](std::span<std::uint8_t> buf) { return raw->read(buf); });
    } else if (method == kMethodDeflate) {
      const int rc =
          scratch.z_ready ? inflateReset(&scratch.z) : inflateInit2(&scratch.z, -MAX_WBITS);
      if (rc != Z_OK) return std::unexpected(StoredBytes::reader_text(ZIP_ER_ZLIB, rc));
      scratch.z_ready = true;
      scratch.z.avail_in = 0;
      inflate_ = &scratch;
    }
    return {};
  }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) {
    if (deflate64_) return deflate64_->read(out);
    if (inflate_ != nullptr) return inflate(out);
    return raw_.read(out);
  }

 private:
  std::expected<std::size_t, std::string> inflate(std::span<std::uint8_t> out) {
    if (stream_ended_) return 0;
    z_stream& z = inflate_->z;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (z.avail_out > 0) {
      if (z.avail_in == 0 && !input_ended_) {
        auto n = raw_.read(inflate_->in);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) input_ended_ = true;
        z.next_in = inflate_->in.data();
        z.avail_in = static_cast<uInt>(*n);
      }
      const int rc = ::inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && input_ended_ && z.avail_in == 0) {
        return std::unexpected("unexpected end of compressed data");
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected(StoredBytes::reader_text(ZIP_ER_ZLIB, rc));
      }
    }
    return out.size() - z.avail_out;
  }

  StoredBytes raw_;
  std::unique_ptr<Deflate64Reader> deflate64_;
  Scratch* inflate_ = nullptr;  // the thread's inflate state, for a deflate entry
  bool input_ended_ = false;
  bool stream_ended_ = false;
};

std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// What the extraction knows of one entry before it writes anything.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::uint16_t method = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  ZipEntrySpan span;  // where its stored bytes lie
  bool folder = false;
  std::vector<std::string> parts;  // the enclosed path
  fs::path out;
};

// Writes one file entry to `out`, stopping as soon as it would pass its declared size, and when
// the cancel flag is set (also in the middle of a large entry). Errors name the entry as `shown`
// (its path in the archive and the target folder), never the staging folder it is written to.
std::expected<void, std::string> write_entry(int zip_fd, const PlannedEntry& entry,
                                             std::string_view shown, Scratch& scratch,
                                             const std::atomic<bool>& cancel) {
  EntryData data(zip_fd, entry.span);
  if (auto started = data.start(entry.method, scratch); !started) {
    return std::unexpected(could_not_read(started.error()));
  }
  std::vector<std::uint8_t>& buf = scratch.out;
  const int fd =
      ::open(entry.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("could not write {}: {}", shown, files::os_error_text(errno)));
  }
  auto fail = [&](std::string_view why) {
    ::close(fd);
    return std::unexpected(fmt::format("could not unpack {}: {}", shown, why));
  };
  const std::uint64_t declared = entry.size;
  std::uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) {
      ::close(fd);
      return std::unexpected("cancelled");
    }
    auto n = data.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (*n > declared - written) return fail("Entry data is longer than its declared size");
    crc = crc32_z(crc, buf.data(), *n);
    if (auto w = write_all(fd, buf.data(), *n); !w) return fail(w.error());
    written += *n;
  }
  if (static_cast<std::uint32_t>(crc) != entry.crc) return fail("Invalid checksum");
  if (written != declared) return fail("Entry data is shorter than its declared size");
  // The bytes start on their way to the disk now; the placement waits for them before anything
  // moves into place.
  if (written > 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0) {
    return std::unexpected(
        fmt::format("could not unpack {}: {}", shown, files::os_error_text(errno)));
  }
  return {};
}

// "{path in the archive} {in or into} {target}"; the extraction root itself (no components) is
// "a working folder in {target}".
std::string entry_in_target(std::span<const std::string> parts, std::string_view preposition,
                            std::string_view target) {
  if (parts.empty()) return fmt::format("a working folder in {}", target);
  return fmt::format("{} {} {}", to_valid_utf8(fmt::format("{}", fmt::join(parts, "/"))),
                     preposition, target);
}

// Reads what the check pass needs of entry `i`.
std::expected<EntryRecord, std::string> read_record(zip_t* za, zip_uint64_t i) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, i, 0, &st) != 0) return std::unexpected(could_not_read(archive_error(za)));
  if ((st.valid & ZIP_STAT_NAME) == 0) return std::unexpected(could_not_read("entry has no name"));
  std::uint8_t host = 0;
  std::uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, i, 0, &host, &attributes) != 0) {
    return std::unexpected(could_not_read(archive_error(za)));
  }
  EntryRecord rec;
  rec.name = st.name;
  rec.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  rec.symlink = is_symlink_entry(host, attributes);
  return rec;
}

}  // namespace

std::string zip_reader_text(int zip_error, const std::string& libzip_text) {
  switch (zip_error) {
    case ZIP_ER_CRC:
      return "Invalid checksum";
    case ZIP_ER_COMPNOTSUPP:
      return "Compression method not supported";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return "Password required to decrypt file";
    default:
      return libzip_text;
  }
}

std::expected<void, std::string> check_entry_count(std::uint64_t count) {
  if (count == 0) return std::unexpected("the archive is empty");
  if (count > kMaxZipEntries) {
    return std::unexpected("the archive has more entries than the Manager will unpack");
  }
  return {};
}

std::expected<void, std::string> ArchiveCheck::add(const EntryRecord& entry) {
  const auto parts = enclosed_path(entry.name);
  if (!parts || entry.symlink || parts->size() > kMaxPathComponents) {
    return std::unexpected(
        fmt::format("the archive contains an unsafe path ({}), so nothing was installed",
                    to_valid_utf8(entry.name)));
  }
  if (parts->empty()) return {};
  const std::string top = to_valid_utf8(parts->front());
  // Names the path up to the component at fault.
  auto refuse = [&](std::size_t at) {
    std::string shown = top;
    for (std::size_t i = 1; i <= at; ++i) shown += "/" + to_valid_utf8((*parts)[i]);
    return std::unexpected(
        fmt::format("the archive contains a name the Manager will not place ({})", shown));
  };
  if (!is_placeable_name(top)) return refuse(0);
  // Windows opens a device for these names, and two spellings it sees as one name would land in
  // one file or folder there: such a tree cannot be placed as the archive has it. Nor can a file
  // the archive names twice, whose later entry would silently replace the earlier one.
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (is_reserved_device_name((*parts)[i])) return refuse(i);
  }
  if (const auto clash = windows_names_.add(*parts, !is_folder_entry(entry.name))) {
    return refuse(*clash);
  }
  plan_.top_level.insert(top);
  if (!is_folder_entry(entry.name) && parts->size() == 1) plan_.root_file = true;
  plan_.declared_bytes = saturating_add(plan_.declared_bytes, entry.size);
  return {};
}

std::expected<ArchivePlan, std::string> ArchiveCheck::finish() const {
  if (plan_.declared_bytes > kMaxDeclaredBytes) {
    return std::unexpected("the archive claims to unpack to more than the Manager will write");
  }
  if (plan_.top_level.empty()) return std::unexpected("the archive holds nothing to place");
  return plan_;
}

std::vector<std::string> ArchivePlan::names_to_place(std::string_view slug) const {
  if (root_file) return {std::string(slug)};
  return {top_level.begin(), top_level.end()};
}

std::expected<void, std::string> create_folder(const fs::path& folder, FsOps& ops) {
  if (auto made = ops.create_dirs(folder); !made) {
    return std::unexpected(
        fmt::format("could not create {}: {}", display_path(folder), made.error()));
  }
  return {};
}

std::expected<void, std::string> restore_set_aside(const fs::path& set_aside,
                                                   const fs::path& former, FsOps& ops) {
  return ops.rename(set_aside, former);
}

namespace {

// The failure of the lowest entry index seen so far: the one reported, whatever the order in
// which the threads met their failures.
class FirstFailure {
 public:
  void note(std::uint64_t index, std::string text) {
    std::lock_guard lock(mutex_);
    if (index >= at_.load()) return;
    text_ = std::move(text);
    at_.store(index);
  }
  std::uint64_t index() const { return at_.load(); }
  bool any() const { return index() != UINT64_MAX; }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> at_{UINT64_MAX};
  std::string text_;
};

std::string joined(std::span<const std::string> parts) {
  return fmt::format("{}", fmt::join(parts, "/"));
}

// Files and folders of the planned entries, to see whether any entry lands where an earlier one
// put something of the other kind, or on an earlier file. Such an archive is unpacked one entry
// after the other, exactly in its order; every other one in parallel.
class OverlapCheck {
 public:
  // False when `entry` meets an earlier entry.
  bool add(const PlannedEntry& entry) {
    const std::size_t n = entry.parts.size();
    if (!entry.folder && n == 0) return false;
    std::string key;
    const std::size_t folders = entry.folder ? n : n - 1;
    for (std::size_t i = 0; i < folders; ++i) {
      if (i > 0) key += '/';
      key += entry.parts[i];
      if (files_.contains(key)) return false;
      folders_.insert(key);
    }
    if (entry.folder) return true;
    const std::string file = joined(entry.parts);
    if (files_.contains(file) || folders_.contains(file)) return false;
    files_.insert(file);
    return true;
  }

 private:
  NameSet files_;
  NameSet folders_;
};

}  // namespace

std::expected<ExtractedTree, std::string> extract_zip_entries(
    int zip_fd, const std::vector<ZipEntrySpan>& spans, zip* za, const fs::path& root,
    const fs::path& target, const std::atomic<bool>& cancel, const UnpackProgress& progress,
    FsOps& ops) {
  using Clock = std::chrono::steady_clock;
  ExtractedTree tree;
  const zip_int64_t signed_count = zip_get_num_entries(za, 0);
  if (signed_count <= 0) return tree;
  const auto count = static_cast<std::uint64_t>(signed_count);
  tree.entries = count;
  const std::string shown_target = display_path(target);
  FirstFailure failure;

  // 1: every entry's record, in directory order; a record that cannot be used is the failure of
  // its entry, and nothing from it on is planned.
  std::vector<PlannedEntry> planned;
  planned.reserve(static_cast<std::size_t>(count));
  OverlapCheck overlaps;
  bool in_order = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cancel.load()) return std::unexpected("cancelled");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) {
      failure.note(i, could_not_read(archive_error(za)));
      break;
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      failure.note(i, could_not_read("Password required to decrypt file"));
      break;
    }
    const std::uint16_t method = st.comp_method;
    if (method != kMethodStored && method != kMethodDeflate && method != kMethodDeflate64) {
      failure.note(i, could_not_read("Compression method not supported"));
      break;
    }
    const std::string name = (st.valid & ZIP_STAT_NAME) != 0 ? st.name : "";
    auto parts = enclosed_path(name);
    if (!parts) {
      failure.note(i, "the archive changed under the Manager");
      break;
    }
    PlannedEntry entry;
    entry.index = i;
    entry.method = method;
    entry.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    entry.crc = (st.valid & ZIP_STAT_CRC) != 0 ? st.crc : 0;
    if (i >= spans.size()) {
      failure.note(i, "the archive changed under the Manager");
      break;
    }
    entry.span = spans[i];
    entry.folder = is_folder_entry(name);
    entry.out = root;
    for (const std::string& part : *parts) entry.out /= path_from_utf8(part);
    entry.parts = std::move(*parts);
    if (!overlaps.add(entry)) in_order = true;
    planned.push_back(std::move(entry));
  }

  // A folder the extraction cannot create, named by its path in the archive.
  NameSet made;
  auto make_folder = [&](const PlannedEntry& entry) -> std::expected<void, std::string> {
    const std::span<const std::string> all(entry.parts);
    const auto parts = entry.folder || all.empty() ? all : all.first(all.size() - 1);
    std::string key = joined(parts);
    if (made.contains(key)) return {};
    const fs::path folder = entry.folder ? entry.out : entry.out.parent_path();
    if (auto created = ops.create_dirs(folder); !created) {
      return std::unexpected(fmt::format(
          "could not create {}: {}", entry_in_target(parts, "in", shown_target), created.error()));
    }
    // The folders on the way were made too.
    for (std::size_t n = parts.size(); n > 0; --n) {
      if (!made.insert(joined(parts.first(n))).second) break;
    }
    return {};
  };
  auto shown = [&](const PlannedEntry& entry) {
    return entry_in_target(entry.parts, "into", shown_target);
  };

  std::atomic<std::uint64_t> handled{0};
  auto noted = Clock::now();
  auto report = [&](bool last) {
    const auto now = Clock::now();
    if (progress && (last || now - noted >= std::chrono::milliseconds(100))) {
      progress(last ? count : handled.load(), count);
      noted = now;
    }
  };

  if (in_order) {
    // 2a: one entry after the other, each with its folders, exactly as the archive orders them.
    Scratch scratch;
    for (const PlannedEntry& entry : planned) {
      if (cancel.load()) return std::unexpected("cancelled");
      if (auto ok = make_folder(entry); !ok) return std::unexpected(ok.error());
      if (!entry.folder) {
        if (auto written = write_entry(zip_fd, entry, shown(entry), scratch, cancel); !written) {
          return std::unexpected(written.error());
        }
      }
      handled.fetch_add(1);
      report(false);
    }
    if (failure.any()) return std::unexpected(failure.text());
    report(true);
    return tree;
  }

  // 2b: every folder first, in entry order, then the files on several threads, the largest
  // first, each reading the stored bytes with pread where the layout check found them.
  std::vector<const PlannedEntry*> jobs;
  for (const PlannedEntry& entry : planned) {
    if (cancel.load()) return std::unexpected("cancelled");
    if (auto ok = make_folder(entry); !ok) {
      failure.note(entry.index, ok.error());
      break;
    }
    if (entry.folder) {
      handled.fetch_add(1);
    } else {
      jobs.push_back(&entry);
    }
  }
  if (cancel.load()) return std::unexpected("cancelled");
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const PlannedEntry* a, const PlannedEntry* b) { return a->size > b->size; });

  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  std::atomic<std::size_t> running{0};
  std::mutex wake_mutex;
  std::condition_variable wake;
  const std::size_t workers = worker_count(jobs.size());
  running = workers;

  auto work = [&](std::size_t) {
    struct Done {
      std::atomic<std::size_t>& running;
      std::mutex& m;
      std::condition_variable& cv;
      ~Done() {
        {
          std::lock_guard lock(m);
          running.fetch_sub(1);
        }
        cv.notify_all();
      }
    } done{running, wake_mutex, wake};
    Scratch scratch;
    for (std::size_t j = next.fetch_add(1); j < jobs.size(); j = next.fetch_add(1)) {
      const PlannedEntry& entry = *jobs[j];
      if (cancel.load()) {
        cancelled = true;
        return;
      }
      // An entry after a known failure cannot change what is reported.
      if (entry.index > failure.index()) continue;
      auto ok = write_entry(zip_fd, entry, shown(entry), scratch, cancel);
      if (!ok) {
        if (cancel.load()) {
          cancelled = true;
          return;
        }
        failure.note(entry.index, ok.error());
        continue;
      }
      handled.fetch_add(1);
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back([&work, w] { work(w); });
    // This thread sends the progress while the workers write.
    std::unique_lock lock(wake_mutex);
    while (running.load() > 0) {
      wake.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      report(false);
      lock.lock();
    }
  }
  if (cancelled.load()) return std::unexpected("cancelled");
  if (failure.any()) return std::unexpected(failure.text());
  report(true);
  return tree;
}

std::expected<UnpackResult, std::string> unpack_zip_job(
    const fs::path& zip_path, const fs::path& target, std::string_view slug,
    const std::atomic<bool>& cancel, const UnpackProgress& progress, FsOps& ops,
    const std::optional<InstalledProduct>& record) {
  // 1-3: the name, the file, the archive's directory.
  if (!is_placeable_name(slug)) return std::unexpected("not a usable product name");
  const int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("could not open {}: {}", display_path(zip_path), files::os_error_text(errno)));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } fd_closer{fd};
  struct stat file_stat {};
  if (::fstat(fd, &file_stat) != 0) {
    return std::unexpected(
        fmt::format("could not open {}: {}", display_path(zip_path), files::os_error_text(errno)));
  }
  const auto zip_size = static_cast<std::uint64_t>(file_stat.st_size);
  zip_error_t err;
  zip_error_init(&err);
  zip_t* za = open_archive(fd, zip_size, &err);
  if (za == nullptr) {
    std::string why = text_of(&err);
    zip_error_fini(&err);
    return std::unexpected(fmt::format("this is not a zip the Manager can read: {}", why));
  }
  zip_error_fini(&err);
  ArchivePtr archive(za);

  // 4-7: the whole archive is checked before anything is written.
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (auto ok = check_entry_count(count < 0 ? 0 : static_cast<std::uint64_t>(count)); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<ZipEntrySpan> spans;
  if (auto laid_out = check_zip_layout(fd, za, &spans); !laid_out) {
    return std::unexpected(could_not_read(laid_out.error()));
  }
  ArchiveCheck check;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto rec = read_record(za, static_cast<zip_uint64_t>(i));
    if (!rec) return std::unexpected(rec.error());
    if (auto ok = check.add(*rec); !ok) return std::unexpected(ok.error());
  }
  auto plan = check.finish();
  if (!plan) return std::unexpected(plan.error());

  // 8-11: finish any interrupted placement here, then extract into a fresh staging folder under
  // a placement journal.
  if (auto made = create_folder(target, ops); !made) return std::unexpected(made.error());
  if (auto ready = finish_placements(slug, target, ops); !ready) {
    return std::unexpected(ready.error());
  }
  const std::vector<std::string> names = plan->names_to_place(slug);
  auto placement = Placement::begin(target, slug, names, record, ops);
  if (!placement) return std::unexpected(placement.error());
  const fs::path root =
      plan->root_file ? placement->staging() / path_from_utf8(slug) : placement->staging();
  auto extracted = extract_zip_entries(fd, spans, za, root, target, cancel, progress, ops);
  if (!extracted) {
    placement->abandon();
    return std::unexpected(extracted.error());
  }
  if (auto staged = placement->staged(); !staged) {
    return std::unexpected(staged.error());
  }

  // 12-14: move the top-level items into place (what they replace is set aside and put back on
  // any failure), then remove the set-aside items and the staging folder and write the record.
  if (auto moved = placement->move_in(); !moved) return std::unexpected(moved.error());
  if (auto finished = placement->finish(); !finished) return std::unexpected(finished.error());

  UnpackResult result;
  result.placed = names;
  result.entries = static_cast<std::uint64_t>(count);
  result.declared_bytes = plan->declared_bytes;
  log::info(kUnpackLogTarget, "unpacked {} entries ({} bytes) into {}: {}", result.entries,
            result.declared_bytes, display_path(target), fmt::join(result.placed, ", "));
  return result;
}

}  // namespace vm::install
