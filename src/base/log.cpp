/*
 * Writes log records to one file. Each record is filtered by level and target, built into one
 * whole line by format_line, and appended with a single write under the mutex. sink() hands out
 * the one process-wide FileLogger that open, close and log share.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/unix_time.hpp"

namespace vm::log {

// Every level gives five characters so that messages line up; the final return covers a value
// outside the enum.
std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN ";
    case Level::Info:
      return "INFO ";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO ";
}

std::string format_line(std::uint64_t unix_seconds, Level level, std::string_view message) {
  return fmt::format("{} {} {}\n", unix_seconds, padded_level(level), message);
}

FileLogger::~FileLogger() {
  close();
}

// The folder and file are prepared before the mutex is taken. A failure leaves fd at -1, and the
// old descriptor is closed either way.
void FileLogger::open(const std::filesystem::path& file) {
  int fd = -1;
  if (files::create_private_dirs(file.parent_path())) {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void FileLogger::close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileLogger::log(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  if (!target.starts_with("velmora_manager")) return;
  const std::string line = format_line(unix_now(), level, message);
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // One write per line; a failed write is dropped.
  [[maybe_unused]] const ssize_t n = ::write(fd_, line.data(), line.size());
}

FileLogger& sink() {
  static FileLogger logger;
  return logger;
}

}  // namespace vm::log
