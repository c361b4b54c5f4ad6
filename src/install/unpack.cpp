#include "install/unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "base/files.hpp"
#include "base/log.hpp"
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

struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

std::string text_of(zip_error_t* e) {
  return zip_reader_text(zip_error_code_zip(e), zip_error_strerror(e));
}
std::string archive_error(zip_t* za) {
  return text_of(zip_get_error(za));
}
std::string entry_error(zip_file_t* f) {
  return text_of(zip_file_get_error(f));
}

std::string could_not_read(std::string_view why) {
  return fmt::format("could not read the archive: {}", why);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// An entry's bytes as they unpack: stored and deflate through libzip, enhanced deflate through
// our own decoder fed with the raw compressed bytes.
class EntryData {
 public:
  static std::expected<EntryData, std::string> open(zip_t* za, zip_uint64_t index,
                                                    std::uint16_t method) {
    const zip_flags_t flags = method == kMethodDeflate64 ? ZIP_FL_COMPRESSED : 0;
    zip_file_t* f = zip_fopen_index(za, index, flags);
    if (f == nullptr) return std::unexpected(archive_error(za));
    EntryData data;
    data.file_.reset(f);
    if (method == kMethodDeflate64) {
      data.deflate64_ = std::make_unique<Deflate64Reader>(
          [f](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
            const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
            if (n < 0) return std::unexpected(entry_error(f));
            return static_cast<std::size_t>(n);
          });
    }
    return data;
  }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) {
    if (deflate64_) return deflate64_->read(out);
    const zip_int64_t n = zip_fread(file_.get(), out.data(), out.size());
    if (n < 0) return std::unexpected(entry_error(file_.get()));
    return static_cast<std::size_t>(n);
  }

 private:
  EntryPtr file_;
  std::unique_ptr<Deflate64Reader> deflate64_;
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

// Writes one file entry to `out`, stopping as soon as it would pass its declared size. Errors
// name the entry as `shown` (its path in the archive and the target folder), never the staging
// folder it is written to.
std::expected<void, std::string> write_entry(EntryData& data, const fs::path& out,
                                             std::string_view shown, std::uint64_t declared,
                                             std::uint32_t expected_crc,
                                             std::vector<std::uint8_t>& buf) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("could not write {}: {}", shown, files::os_error_text(errno)));
  }
  auto fail = [&](std::string_view why) {
    ::close(fd);
    return std::unexpected(fmt::format("could not unpack {}: {}", shown, why));
  };
  std::uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    auto n = data.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (*n > declared - written) return fail("Entry data is longer than its declared size");
    crc = crc32(crc, buf.data(), static_cast<uInt>(*n));
    if (auto w = write_all(fd, buf.data(), *n); !w) return fail(w.error());
    written += *n;
  }
  if (static_cast<std::uint32_t>(crc) != expected_crc) return fail("Invalid checksum");
  if (written != declared) return fail("Entry data is shorter than its declared size");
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
  // one file or folder there: such a tree cannot be placed as the archive has it.
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (is_reserved_device_name((*parts)[i])) return refuse(i);
  }
  if (const auto clash = windows_names_.add(*parts)) return refuse(*clash);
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

std::expected<std::uint64_t, std::string> extract_zip_entries(zip* za, const fs::path& root,
                                                              const fs::path& target,
                                                              const std::atomic<bool>& cancel,
                                                              const UnpackProgress& progress,
                                                              FsOps& ops) {
  using Clock = std::chrono::steady_clock;
  auto noted = Clock::now();
  const zip_int64_t signed_count = zip_get_num_entries(za, 0);
  if (signed_count <= 0) return 0;
  const auto count = static_cast<std::uint64_t>(signed_count);
  const std::string shown_target = display_path(target);
  std::vector<std::uint8_t> buf(kCopyBufferSize);
  // A folder the extraction cannot create, named by its path in the archive.
  auto make_folder = [&](const fs::path& folder,
                         std::span<const std::string> parts) -> std::expected<void, std::string> {
    if (auto made = ops.create_dirs(folder); !made) {
      return std::unexpected(fmt::format("could not create {}: {}",
                                         entry_in_target(parts, "in", shown_target), made.error()));
    }
    return {};
  };

  for (std::uint64_t i = 0; i < count; ++i) {
    if (cancel.load()) return std::unexpected("cancelled");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0)
      return std::unexpected(could_not_read(archive_error(za)));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return std::unexpected(could_not_read("Password required to decrypt file"));
    }
    const std::uint16_t method = st.comp_method;
    if (method != kMethodStored && method != kMethodDeflate && method != kMethodDeflate64) {
      return std::unexpected(could_not_read("Compression method not supported"));
    }
    auto data = EntryData::open(za, i, method);
    if (!data) return std::unexpected(could_not_read(data.error()));

    const std::string name = (st.valid & ZIP_STAT_NAME) != 0 ? st.name : "";
    const auto parts = enclosed_path(name);
    if (!parts) return std::unexpected("the archive changed under the Manager");
    fs::path out = root;
    for (const std::string& part : *parts) out /= path_from_utf8(part);
    const std::span<const std::string> all(*parts);

    if (is_folder_entry(name)) {
      if (auto made = make_folder(out, all); !made) return std::unexpected(made.error());
    } else {
      const auto parent = all.empty() ? all : all.first(all.size() - 1);
      if (auto made = make_folder(out.parent_path(), parent); !made) {
        return std::unexpected(made.error());
      }
      const std::uint32_t crc = (st.valid & ZIP_STAT_CRC) != 0 ? st.crc : 0;
      const std::string shown = entry_in_target(all, "into", shown_target);
      if (auto written = write_entry(*data, out, shown, st.size, crc, buf); !written) {
        return std::unexpected(written.error());
      }
    }

    const auto now = Clock::now();
    if (now - noted >= std::chrono::milliseconds(100) || i + 1 == count) {
      if (progress) progress(i + 1, count);
      noted = now;
    }
  }
  return count;
}

std::expected<UnpackResult, std::string> unpack_zip_job(
    const fs::path& zip_path, const fs::path& target, std::string_view slug,
    const std::atomic<bool>& cancel, const UnpackProgress& progress, FsOps& ops,
    const std::optional<InstalledProduct>& record) {
  // 1-3: the name, the file, the archive's directory.
  if (!is_placeable_name(slug)) return std::unexpected("not a usable product name");
  FILE* fp = std::fopen(zip_path.c_str(), "rbe");
  if (fp == nullptr) {
    return std::unexpected(
        fmt::format("could not open {}: {}", display_path(zip_path), files::os_error_text(errno)));
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(fp, 0, -1, &err);
  if (src == nullptr) std::fclose(fp);
  zip_t* za = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (za == nullptr) {
    if (src != nullptr) zip_source_free(src);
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
  if (auto laid_out = check_zip_layout(::fileno(fp), za); !laid_out) {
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
  if (auto extracted = extract_zip_entries(za, root, target, cancel, progress, ops); !extracted) {
    placement->abandon();
    return std::unexpected(extracted.error());
  }
  if (auto staged = placement->staged(); !staged) return std::unexpected(staged.error());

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
