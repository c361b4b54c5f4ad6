#include "install/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/parallel.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

// Files of one folder handed to the helper threads of a removal. The folder stays open (and in
// place) until every one of them is gone.
struct FileBatch {
  int dir_fd = -1;
  std::vector<std::string> names;
};

// Removes trees without following links: every step is relative to a folder opened without
// following one, so a link swapped in halfway is removed as a link. The calling thread walks the
// tree, depth first; the files of a folder are unlinked by a few helper threads (freeing a large
// file's blocks is most of the work, and it runs in parallel even within one folder), and the
// folder goes once they are done. At most one folder per level is open at a time.
class TreeRemover {
 public:
  // Folders with fewer files than this are emptied by the walking thread alone.
  static constexpr std::size_t kBatch = 32;

  TreeRemover() = default;
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;
  ~TreeRemover() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    threads_.clear();  // joins
  }

  // Removes the entry `name` of the folder `dir_fd`: a folder with everything in it, anything
  // else (a link included) as a file. Answers 0 or the errno of the first failure; nothing there
  // is success.
  int remove(int dir_fd, const char* name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return unlink_file(dir_fd, name);
    return remove_folder(dir_fd, name);
  }

 private:
  static int unlink_file(int dir_fd, const char* name) {
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }

  int remove_folder(int dir_fd, const char* name) {
    const int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return unlink_file(dir_fd, name);  // no folder now
      return errno == ENOENT ? 0 : errno;
    }
    DIR* dir = ::fdopendir(sub);
    if (dir == nullptr) {
      const int err = errno;
      ::close(sub);
      return err;
    }
    int failure = 0;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) failure = errno;
        break;
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      // A type the listing does not give is looked up by `remove`.
      (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN ? folders : files)
          .emplace_back(entry->d_name);
    }
    const int fd = ::dirfd(dir);
    if (failure == 0) failure = unlink_all(fd, std::move(files));
    for (const std::string& folder : folders) {
      if (failure != 0) break;
      failure = remove(fd, folder.c_str());
    }
    ::closedir(dir);
    if (failure != 0) return failure;
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
  }

  // Unlinks `names` in the folder `fd`, on the helper threads when there are many; answers the
  // first failure once every one has been tried or skipped.
  int unlink_all(int fd, std::vector<std::string> names) {
    if (names.size() < kBatch || worker_count(names.size()) < 2) {
      for (const std::string& n : names) {
        if (const int err = unlink_file(fd, n.c_str()); err != 0) return err;
      }
      return 0;
    }
    start_threads();
    std::unique_lock lock(mutex_);
    batch_ = FileBatch{fd, std::move(names)};
    next_ = 0;
    done_ = 0;
    failure_ = 0;
    work_.notify_all();
    // The walking thread helps, then waits for the helpers' last unlinks.
    lock.unlock();
    drain();
    lock.lock();
    finished_.wait(lock, [&] { return done_ == batch_.names.size(); });
    batch_ = FileBatch{};
    return failure_;
  }

  // Takes names of the current batch until none is left.
  void drain() {
    std::unique_lock lock(mutex_);
    while (next_ < batch_.names.size()) {
      const std::size_t i = next_++;
      const int fd = batch_.dir_fd;
      const bool skip = failure_ != 0;
      const char* n = batch_.names[i].c_str();
      lock.unlock();
      const int err = skip ? 0 : unlink_file(fd, n);
      lock.lock();
      if (err != 0 && failure_ == 0) failure_ = err;
      if (++done_ == batch_.names.size()) finished_.notify_all();
    }
  }

  void start_threads() {
    if (!threads_.empty()) return;
    const std::size_t helpers = worker_count(SIZE_MAX) - 1;
    try {
      for (std::size_t i = 0; i < helpers; ++i) {
        threads_.emplace_back([this] {
          std::unique_lock lock(mutex_);
          for (;;) {
            work_.wait(lock, [&] { return closing_ || next_ < batch_.names.size(); });
            if (closing_) return;
            lock.unlock();
            drain();
            lock.lock();
          }
        });
      }
    } catch (const std::system_error&) {
      // Fewer helpers (or none: the walking thread drains every batch itself).
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;      // a batch is there, or the remover closes
  std::condition_variable finished_;  // the batch's last name is done
  FileBatch batch_;
  std::size_t next_ = 0;  // the next name of the batch to take
  std::size_t done_ = 0;  // names of the batch unlinked or skipped
  int failure_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> threads_;
};

int remove_at(int dir_fd, const char* name) {
  TreeRemover remover;
  return remover.remove(dir_fd, name);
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
