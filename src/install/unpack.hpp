#pragma once
// The zip unpacker: places a verified zip package into a simulator's add-on folder.
//
// The whole archive is checked before anything is written. Everything is then extracted into a
// staging folder inside the target (".velmora-staging-<slug>"), and only then are the top-level
// items renamed into place; an item of the same name is first set aside as
// ".velmora-replaced-<name>" and is put back if anything goes wrong, so a failed install leaves
// the earlier one as it was. A placement journal in the data folder lets the next start finish a
// placement the process did not live to finish (install/placement.hpp).
//
// Entries may be stored, deflated or enhanced-deflated (method 9); the CRC-32 of every entry is
// checked, and an entry that unpacks to more than its declared size is stopped. Entries unpack on
// several threads; see `extract_zip_entries`.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "install/fs_ops.hpp"
#include "install/registry.hpp"
#include "install/zip_layout.hpp"
#include "install/zip_names.hpp"

struct zip;  // libzip's archive handle

namespace vm::install {

inline constexpr std::string_view kUnpackLogTarget = "velmora_manager_lib::install::unpack";

inline constexpr std::uint64_t kMaxZipEntries = 250'000;
inline constexpr std::uint64_t kMaxDeclaredBytes = 214'748'364'800;  // 200 GiB
// What each unpacking thread reads and writes at a time, and the compressed bytes it takes in.
inline constexpr std::size_t kCopyBufferSize = 128 * 1024;
inline constexpr std::size_t kCompressedBufferSize = 128 * 1024;
// The deepest entry the unpacker writes, in name components. Removing a tree keeps one open
// folder per level, so a deeper tree could be installed but never removed again.
inline constexpr std::size_t kMaxPathComponents = 128;

// Entries handled so far against the archive's entry count; called at most every 100 ms and once
// after the last entry.
using UnpackProgress = std::function<void(std::uint64_t handled, std::uint64_t total)>;

struct UnpackResult {
  std::vector<std::string> placed;  // in placement order
  std::uint64_t entries = 0;
  std::uint64_t declared_bytes = 0;  // sum of declared uncompressed sizes, saturated
};

// Unpacks `zip` into `target` for the product `slug`. The cancel flag is looked at before every
// entry and inside large ones. Answers the placed names or the error text for the user. The record,
// when given (its `placed` set to the names), is written once every item is in place, also by the
// recovery of a placement interrupted after that point (install/placement.hpp).
std::expected<UnpackResult, std::string> unpack_zip_job(
    const std::filesystem::path& zip, const std::filesystem::path& target, std::string_view slug,
    const std::atomic<bool>& cancel, const UnpackProgress& progress, FsOps& ops = real_fs_ops(),
    const std::optional<InstalledProduct>& record = std::nullopt);

// ---- the pieces, for the uninstall, the companion-app clean-up and tests ----------------------

// `ops.create_dirs` with the error "could not create {folder}: {system error}".
std::expected<void, std::string> create_folder(const std::filesystem::path& folder, FsOps& ops);

// Renames a set-aside item back to its former path; answers the system's error text.
std::expected<void, std::string> restore_set_aside(const std::filesystem::path& set_aside,
                                                   const std::filesystem::path& former,
                                                   FsOps& ops = real_fs_ops());

// What an extraction wrote.
struct ExtractedTree {
  std::uint64_t entries = 0;
};

// Every entry of `archive` (opened over the descriptor `zip_fd`) into `root`; `spans` (from
// `check_zip_layout`) tells where each entry's stored bytes lie. The folders are made first, in
// entry order; the files are then written on several threads, each reading the stored bytes with
// pread (no archive handle is shared between threads) and decoding them itself, with their
// CRC-32 and size checked. An archive whose entries land on one another (a file where an earlier
// entry made a folder, or the same file twice) is unpacked one entry after the other in its
// order. The error reported is that of the lowest entry index that failed. The cancel flag is
// looked at before every entry and while a large one is written. Errors name an entry by its
// path in the archive and the folder `target` it is unpacked for, never the working folder.
std::expected<ExtractedTree, std::string> extract_zip_entries(
    int zip_fd, const std::vector<ZipEntrySpan>& spans, zip* archive,
    const std::filesystem::path& root, const std::filesystem::path& target,
    const std::atomic<bool>& cancel, const UnpackProgress& progress, FsOps& ops);

// The reader's error for the user: libzip's own text, except where the program has its own words
// ("Invalid checksum", "Compression method not supported", "Password required to decrypt file").
std::string zip_reader_text(int zip_error, const std::string& libzip_text);

// What the check of an archive learns from one entry's record.
struct EntryRecord {
  std::string name;
  std::uint64_t size = 0;  // declared uncompressed size
  bool symlink = false;
};

// What the check of the whole archive decided.
struct ArchivePlan {
  std::set<std::string> top_level;  // byte order
  bool root_file = false;           // a file at the top level: everything goes into one folder
  std::uint64_t declared_bytes = 0;

  // The slug alone when the archive has a root-level file, else the top-level names in order.
  std::vector<std::string> names_to_place(std::string_view slug) const;
};

// The entry-count limits: "the archive is empty", or more than kMaxZipEntries.
std::expected<void, std::string> check_entry_count(std::uint64_t count);

// The check pass over every entry, in directory order, before anything is written. Pure: the
// caller reads the records. An entry deeper than kMaxPathComponents counts as an unsafe path. A
// device name in any component, a component that Windows would take for an earlier one of
// another spelling in the same folder, or a file named by an earlier entry, is a name the Manager
// will not place.
class ArchiveCheck {
 public:
  std::expected<void, std::string> add(const EntryRecord& entry);
  std::expected<ArchivePlan, std::string> finish() const;

 private:
  ArchivePlan plan_;
  WindowsNameTree windows_names_;
};

}  // namespace vm::install
