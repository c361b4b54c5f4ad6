#pragma once
// Starting a program with administrator rights once the user agrees.
//
// Windows: Windows PowerShell runs Start-Process -Verb RunAs (the command is built by
// `elevated_start_call`, platform/powershell.hpp), Windows shows its elevation prompt, and
// PowerShell's wait stands for the elevated program's: its exit code is the program's, 1223
// (ERROR_CANCELLED) when the user declined, and a Start-Process that failed otherwise ends the
// wait as `StartFailed` with its message.
//
// Linux has no such prompt: `UnavailableElevation` (the system's) refuses every elevated start.
// `ScriptedElevation` stands in for the user in tests and in the harness.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launcher.hpp"

namespace vm::platform {

// Windows' code for an elevation prompt the user declined.
inline constexpr std::int32_t kErrorCancelled = 1223;
// The variable `ScriptedElevation` sets for a program it starts "elevated".
inline constexpr std::string_view kElevatedVar = "VELMORA_ELEVATED";

struct ElevatedStart {
  std::filesystem::path program;
  // Passed to the program unchanged, as the tail of its command line.
  std::string raw_arguments;
  // When set, the program is started from this held file (see `HeldProgram`).
  const HeldProgram* image = nullptr;
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  // The started elevation (its wait stands for the elevated program's), or why it could not
  // start at all.
  virtual std::expected<std::unique_ptr<ChildProcess>, StartError> start(
      const ElevatedStart& request) = 0;
};

// This system cannot start programs elevated: every request fails with error 740.
class UnavailableElevation final : public Elevation {
 public:
  std::expected<std::unique_ptr<ChildProcess>, StartError> start(const ElevatedStart&) override;
};

// The system's elevation.
Elevation& system_elevation();

// Answers every request as scripted, and keeps each request:
// - Decline: the user says no; the wait answers exit code 1223 at once.
// - Grant: the program is started through `launcher` (arguments split as usual, the file held as
//   given) with VELMORA_ELEVATED=1 in its environment, and its wait is the answer.
// - FailStart: Start-Process fails; the wait answers `StartFailed` with `failure_text`.
class ScriptedElevation final : public Elevation {
 public:
  enum class Answer { Decline, Grant, FailStart };

  explicit ScriptedElevation(Answer answer, Launcher& launcher = system_launcher(),
                             std::function<void(const ElevatedStart&)> on_request = {})
      : answer_(answer), launcher_(launcher), on_request_(std::move(on_request)) {}

  std::expected<std::unique_ptr<ChildProcess>, StartError> start(
      const ElevatedStart& request) override;

  struct Request {
    std::filesystem::path program;
    std::string raw_arguments;
    bool held = false;
  };
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string failure_text = "This command cannot be run due to the error: Access is denied.";

 private:
  Answer answer_;
  Launcher& launcher_;
  std::function<void(const ElevatedStart&)> on_request_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace vm::platform
