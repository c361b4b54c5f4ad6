#include "base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes,
                                            bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto written = write_all(fd, bytes);
  if (written && sync && ::fsync(fd) != 0) written = std::unexpected(os_error_text(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
  return written;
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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

}  // namespace vm::files
