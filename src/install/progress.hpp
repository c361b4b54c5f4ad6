#pragma once
// The "install-progress" event: its payload, the one function that sends it, and the rule that
// keeps intermediate progress to one event per 100 ms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace vm {
class App;
}

namespace vm::install {

inline constexpr std::string_view kInstallProgressEvent = "install-progress";

// Stage words.
inline constexpr std::string_view kStageDownloading = "downloading";
inline constexpr std::string_view kStageVerifying = "verifying";
inline constexpr std::string_view kStageUnpacking = "unpacking";
inline constexpr std::string_view kStageRunning = "running";
inline constexpr std::string_view kStageDone = "done";
inline constexpr std::string_view kStageFailed = "failed";
inline constexpr std::string_view kStageCancelled = "cancelled";

struct InstallProgress {
  std::string slug;
  std::string stage;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;

  bool operator==(const InstallProgress&) const = default;
};

// {slug, stage, received, total, message}, a none as null.
void to_json(json::Json& j, const InstallProgress& p);

// Sends "install-progress" to the window; a failure to send is dropped.
void emit_install_progress(App& app, const InstallProgress& progress);

// At most one intermediate event per interval: `due` answers true (and starts the next interval)
// once at least `interval` has passed since the start or since it last answered true.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressThrottle(Clock::time_point start,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : last_(start), interval_(interval) {}

  bool due(Clock::time_point now) {
    if (now - last_ < interval_) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_;
  std::chrono::milliseconds interval_;
};

}  // namespace vm::install
