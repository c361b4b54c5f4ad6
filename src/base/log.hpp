#pragma once
// The program's log, "manager.log": one line per record, "<unix seconds> <LEVEL> <message>",
// appended and never rotated. Only records at info level or above whose target lies under
// "velmora_manager" are written. Never log a token or a secret.
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vm::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Log targets: the module path of the code that writes the line.
inline constexpr std::string_view kLib = "velmora_manager_lib";
inline constexpr std::string_view kCommands = "velmora_manager_lib::commands";
inline constexpr std::string_view kDesktop = "velmora_manager_lib::desktop";

// "ERROR", "WARN ", "INFO " (padded to five characters).
std::string_view padded_level(Level level);
// One whole line, line feed included.
std::string format_line(std::uint64_t unix_seconds, Level level, std::string_view message);

class FileLogger {
 public:
  FileLogger() = default;
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Creates the folder and opens the file for appending; on failure the sink holds no file.
  void open(const std::filesystem::path& file);
  void close();
  bool enabled(Level level) const { return level <= Level::Info; }
  void log(Level level, std::string_view target, std::string_view message);

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
};

// The process's sink, installed once by start-up.
FileLogger& sink();

inline void write(Level level, std::string_view target, std::string_view message) {
  sink().log(level, target, message);
}

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace vm::log
