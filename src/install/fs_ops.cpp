#include "install/fs_ops.hpp"

#include <system_error>

#include "lib/files.hpp"

namespace vm::install {
namespace fs = std::filesystem;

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
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(files::os_error_text(ec.value()));
  return {};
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

}  // namespace vm::install
