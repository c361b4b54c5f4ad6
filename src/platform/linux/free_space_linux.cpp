/*
 * Answers the free bytes on the file system holding a folder, using statvfs.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "base/files.hpp"
#include "platform/free_space.hpp"

namespace vm::platform {

std::expected<std::uint64_t, std::string> StatvfsFreeSpace::available_bytes(
    const std::filesystem::path& folder) const {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::unexpected(files::os_error_text(errno));
  // f_bavail excludes blocks reserved for the superuser and counts units of f_frsize bytes; 1000 ×
  // 4096 gives 4,096,000 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

FreeSpace& system_free_space() {
  static StatvfsFreeSpace space;
  return space;
}

}  // namespace vm::platform
