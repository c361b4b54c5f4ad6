#pragma once
// File helpers shared by every record the program keeps: private folders, whole-file reads and the
// write-to-sibling-then-rename step that keeps a good file whenever a write fails; and the one way
// the program reads files that other programs write.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace vm::files {

// How the temporary sibling of a record is named.
enum class TempName {
  AppendTmp,         // "settings.json" -> "settings.json.tmp"
  ReplaceExtension,  // "legacy-migration.json" -> "legacy-migration.tmp"
};

std::filesystem::path temp_sibling(const std::filesystem::path& target, TempName style);

// The system's description of an error number, as error texts carry it.
std::string os_error_text(int err);

// Creates a folder and its missing parents; folders it creates get mode 0700.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Reads a whole file. The error is the system's description.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Reads `length` bytes at `offset` of the file open at `fd` into `into`, without moving its
// position: the number read, fewer only where the file ends; the error number when it cannot be
// read.
std::expected<std::size_t, int> read_at(int fd, void* into, std::size_t length,
                                        std::uint64_t offset);

// What `open_outside_file` answers for anything in a file's place that is not a regular file.
inline constexpr std::string_view kNotRegularFileText = "not a regular file";

// Opens a file that another program writes (a setup, a simulator, the old manager) for reading,
// without waiting: a FIFO, device, socket or folder in its place is refused with
// `kNotRegularFileText` instead of blocking the caller. A link to a regular file is followed.
// Other errors are the system's description.
std::expected<UniqueFd, std::string> open_outside_file(const std::filesystem::path& path);

// Reads such a file whole, through `open_outside_file`, refusing one of more than `cap` bytes
// ("larger than {}") before or while it is read, so a file that grows meanwhile is refused too.
std::expected<std::string, std::string> read_outside_file(const std::filesystem::path& path,
                                                          std::size_t cap);

// Writes `bytes` to the temporary sibling (mode 0600, flushed to disk), then renames it over
// `target`. The folder is created first. A failure leaves `target` as it was. A FIFO, device,
// socket or link in the sibling's place is refused with `kNotRegularFileText`, at once.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes, TempName style);

// Flushes a folder's entries (names created, renamed or removed in it) to disk, so a rename made
// before it is never lost while a later change survives. The error is the system's description.
std::expected<void, std::string> sync_folder(const std::filesystem::path& dir);

// Writes `bytes` straight to `target` (mode 0600), creating the folder first. Only a regular file
// is written, never through a link and never waiting: anything else in `target`'s place (a FIFO
// nobody reads, a device, a socket, a link) is refused with `kNotRegularFileText`, at once.
std::expected<void, std::string> write_direct(const std::filesystem::path& target,
                                              std::string_view bytes);

// Writes `bytes` (flushed to disk) to a new file `path` (mode 0600) in an existing folder. What
// had that name before (a stale copy, a FIFO, a link) is removed, never opened, and the file is
// created exclusively, so nobody else's file is written into. For files whose name is this
// program's alone, such as a temporary copy.
std::expected<void, std::string> write_fresh(const std::filesystem::path& path,
                                             std::string_view bytes);

}  // namespace vm::files
