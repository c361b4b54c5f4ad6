#include "base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vm::files {
namespace fs = std::filesystem;
namespace {

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `bytes` to the file open at `fd`, flushes them to disk when asked, and closes it.
std::expected<void, std::string> write_and_close(int fd, std::string_view bytes, bool sync) {
  auto written = write_all(fd, bytes);
  if (written && sync && ::fsync(fd) != 0) written = std::unexpected(os_error_text(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
  return written;
}

// Creates or empties the regular file `path` and writes `bytes` to it. Never waits and never
// writes through a link: a FIFO, device, socket or link in its place is refused with
// `kNotRegularFileText`, and nothing is written.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes,
                                            bool sync) {
  // O_NONBLOCK: opening a FIFO nobody reads would otherwise wait for a reader.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid()) {
    const int err = errno;
    // ENXIO: a FIFO nobody reads, or a socket; ELOOP: a link, which is not followed.
    if (err == ENXIO || (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return std::unexpected(std::string(kNotRegularFileText));
    }
    return std::unexpected(os_error_text(err));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
  // Only the open had to be kept from waiting; the writes go as to any file.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return write_and_close(fd.release(), bytes, sync);
}

// Appends what `fd` holds to `out` until the end of the file or until `out` holds `most` bytes.
std::expected<void, std::string> read_at_most(int fd, std::size_t most, std::string& out) {
  char buf[65536];
  while (out.size() < most) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

// A cap as people read it: "1 MiB", "16 KiB", "100 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) {
    return fmt::format("{} MiB", bytes / (kKiB * kKiB));
  }
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

fs::path temp_sibling(const fs::path& target, TempName style) {
  fs::path tmp = target;
  if (style == TempName::AppendTmp) {
    tmp += ".tmp";
  } else {
    tmp.replace_extension("tmp");
  }
  return tmp;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error_text(ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dirs(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error_text(errno));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error_text(errno));
  std::string out;
  if (auto done = read_at_most(fd.get(), out.max_size(), out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

std::expected<std::size_t, int> read_at(int fd, void* into, std::size_t length,
                                        std::uint64_t offset) {
  auto* out = static_cast<char*>(into);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<UniqueFd, std::string> open_outside_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO nobody writes to would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // A socket, or a device without its driver, cannot be opened at all.
  if (!fd.valid() && errno == ENXIO) return std::unexpected(std::string(kNotRegularFileText));
  if (!fd.valid()) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
  return fd;
}

std::expected<std::string, std::string> read_outside_file(const fs::path& path, std::size_t cap) {
  auto fd = open_outside_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const std::string too_large = fmt::format("larger than {}", size_text(cap));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(too_large);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  // One byte beyond the cap tells a file that grew since its size was read.
  if (auto done = read_at_most(fd->get(), cap + 1, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (out.size() > cap) return std::unexpected(too_large);
  return out;
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes,
                                              TempName style) {
  if (auto dir = create_private_dirs(target.parent_path()); !dir) return dir;
  const fs::path tmp = temp_sibling(target, style);
  if (auto written = write_file(tmp, bytes, true); !written) return written;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::expected<void, std::string> synced;
  if (::fsync(fd) != 0) synced = std::unexpected(os_error_text(errno));
  ::close(fd);
  return synced;
}

std::expected<void, std::string> write_direct(const fs::path& target, std::string_view bytes) {
  if (auto dir = create_private_dirs(target.parent_path()); !dir) return dir;
  return write_file(target, bytes, false);
}

std::expected<void, std::string> write_fresh(const fs::path& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return write_and_close(fd, bytes, true);
}

}  // namespace vm::files
