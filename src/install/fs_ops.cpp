#include "install/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

// Removes the entry `name` of the folder `dir_fd`: a folder with everything in it, anything else
// (a link included) as a file. Links are never followed: every step is relative to a folder
// opened without following one, so a link swapped in halfway is removed as a link. Answers 0 or
// the errno of the first failure; nothing there is success.
int remove_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  const int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {  // no longer a folder: remove what is there now
      if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return errno;
      return 0;
    }
    return errno == ENOENT ? 0 : errno;
  }
  DIR* dir = ::fdopendir(sub);
  if (dir == nullptr) {
    const int err = errno;
    ::close(sub);
    return err;
  }
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    failure = remove_at(::dirfd(dir), entry->d_name);
    if (failure != 0) break;
  }
  ::closedir(dir);
  if (failure != 0) return failure;
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

std::expected<void, std::string> remove_no_follow(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(files::os_error_text(EINVAL));
  }
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(files::os_error_text(errno));
  }
  const int err = remove_at(dir_fd, name.c_str());
  ::close(dir_fd);
  if (err != 0) return std::unexpected(files::os_error_text(err));
  return {};
}

std::expected<int, int> open_folder_below(const fs::path& base, const fs::path& below) {
  if (below.has_root_path()) return std::unexpected(EINVAL);
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  for (const fs::path& part : below) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(fd);
      return std::unexpected(EINVAL);
    }
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(err);
    fd = next;
  }
  return fd;
}

std::expected<void, std::string> FsOps::remove_in(int dir_fd, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(files::os_error_text(EINVAL));
  }
  if (const int err = remove_at(dir_fd, name.c_str()); err != 0) {
    return std::unexpected(files::os_error_text(err));
  }
  return {};
}

std::expected<void, std::string> RealFsOps::create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(files::os_error_text(ec.value()));
  return {};
}

std::expected<void, std::string> RealFsOps::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(files::os_error_text(ec.value()));
  return {};
}

std::expected<void, std::string> RealFsOps::remove_all(const fs::path& p) {
  return remove_no_follow(p);
}

bool RealFsOps::exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

FsOps& real_fs_ops() {
  static RealFsOps ops;
  return ops;
}

bool FaultyFsOps::fail_now(FsOpKind kind) {
  ++calls_;
  if (calls_ != fail_at_) return false;
  failed_ = true;
  failed_kind_ = kind;
  return true;
}

std::expected<void, std::string> FaultyFsOps::create_dirs(const fs::path& dir) {
  if (fail_now(FsOpKind::CreateDirs)) return std::unexpected(error_);
  return inner_.create_dirs(dir);
}

std::expected<void, std::string> FaultyFsOps::rename(const fs::path& from, const fs::path& to) {
  if (fail_now(FsOpKind::Rename)) return std::unexpected(error_);
  return inner_.rename(from, to);
}

std::expected<void, std::string> FaultyFsOps::remove_all(const fs::path& p) {
  if (fail_now(FsOpKind::RemoveAll)) return std::unexpected(error_);
  return inner_.remove_all(p);
}

std::expected<void, std::string> FaultyFsOps::remove_in(int dir_fd, const std::string& name) {
  if (fail_now(FsOpKind::RemoveAll)) return std::unexpected(error_);
  return inner_.remove_in(dir_fd, name);
}

}  // namespace vm::install
