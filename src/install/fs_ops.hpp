#pragma once
// The few file-system operations that move installed items around, behind one small interface so
// that tests can make any one of them fail (tests run as root, where permissions cannot).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace vm::install {

enum class FsOpKind { CreateDirs, Rename, RemoveAll };

class FsOps {
 public:
  virtual ~FsOps() = default;
  // Creates `dir` with every missing parent; an existing folder is success. Errors are the
  // system's text.
  virtual std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) = 0;
  // Renames `from` to `to` on the same volume.
  virtual std::expected<void, std::string> rename(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) = 0;
  // Removes a folder with everything in it, anything else (a link included, never what it points
  // to) as a file. Nothing there is success.
  virtual std::expected<void, std::string> remove_all(const std::filesystem::path& p) = 0;
  // The same for the entry `name` of the open folder `dir_fd`: nothing at or below it is
  // followed, and the folder is the one the descriptor holds whatever its path now leads to.
  virtual std::expected<void, std::string> remove_in(int dir_fd, const std::string& name);
  // Yes when anything is at `p`, a dangling link included. Not a fallible operation: an
  // unreadable entry counts as absent.
  virtual bool exists(const std::filesystem::path& p) = 0;
};

// Removes the item at `p`: a folder with everything in it, anything else (a link included, never
// what it points to) as a file; nothing there is success. The folders on the way to `p` are
// followed as usual; from `p` on nothing is followed, even a link swapped in while it works. The
// error is the system's text.
std::expected<void, std::string> remove_no_follow(const std::filesystem::path& p);

// Opens the folder `below` inside the folder `base` one component at a time without following a
// link on the way (`base` is opened as given, though not when it is itself a link). Answers the
// descriptor (the caller closes it) or the errno of the step that failed: ELOOP or ENOTDIR where a
// component is a link or no folder, ENOENT where one is missing, EINVAL when `below` is absolute
// or climbs out with "..".
std::expected<int, int> open_folder_below(const std::filesystem::path& base,
                                          const std::filesystem::path& below);

// The real file system.
class RealFsOps final : public FsOps {
 public:
  std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) override;
  std::expected<void, std::string> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) override;
  std::expected<void, std::string> remove_all(const std::filesystem::path& p) override;
  bool exists(const std::filesystem::path& p) override;
};

// The process's one real instance.
FsOps& real_fs_ops();

// Passes every call to `inner` and counts the fallible ones (create, rename, removes); the call
// numbered `fail_at` (1-based; 0 never) fails with `error` without touching the disk. For tests
// of what happens when the Nth operation fails.
class FaultyFsOps final : public FsOps {
 public:
  explicit FaultyFsOps(FsOps& inner, std::size_t fail_at = 0,
                       std::string error = "Input/output error (os error 5)")
      : inner_(inner), fail_at_(fail_at), error_(std::move(error)) {}

  std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) override;
  std::expected<void, std::string> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) override;
  std::expected<void, std::string> remove_all(const std::filesystem::path& p) override;
  std::expected<void, std::string> remove_in(int dir_fd, const std::string& name) override;
  bool exists(const std::filesystem::path& p) override { return inner_.exists(p); }

  // Fallible calls so far, the failed one included.
  std::size_t calls() const { return calls_; }
  // The kind of the call that was made to fail, once it happened.
  bool failed() const { return failed_; }
  FsOpKind failed_kind() const { return failed_kind_; }

 private:
  bool fail_now(FsOpKind kind);

  FsOps& inner_;
  std::size_t fail_at_;
  std::string error_;
  std::size_t calls_ = 0;
  bool failed_ = false;
  FsOpKind failed_kind_ = FsOpKind::CreateDirs;
};

}  // namespace vm::install
