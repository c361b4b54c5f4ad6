// Elevated starts on Linux: none (see platform/elevation.hpp), and the scripted stand-in.
#include <fmt/format.h>

#include "platform/elevation.hpp"

namespace vm::platform {
namespace {

// A "process" whose wait has its answer already.
class AnsweredChild final : public ChildProcess {
 public:
  explicit AnsweredChild(WaitResult result) : result_(std::move(result)) {}
  // No real process exists behind this object, so its pid is 0.
  int pid() const override { return 0; }
  // Ignores the deadline and answers the stored result at once, on every call.
  WaitResult wait_until(Deadline) override { return result_; }

 private:
  WaitResult result_;
};

}  // namespace

// Refuses every request, with kErrorElevationRequired both as the code and inside the message.
std::expected<std::unique_ptr<ChildProcess>, StartError> UnavailableElevation::start(
    const ElevatedStart&) {
  return std::unexpected(StartError{
      kErrorElevationRequired,
      fmt::format("The requested operation requires elevation, and this system cannot start "
                  "programs with administrator rights (os error {})",
                  kErrorElevationRequired)});
}

// One process-wide instance, made on first use.
Elevation& system_elevation() {
  static UnavailableElevation elevation;
  return elevation;
}

std::expected<std::unique_ptr<ChildProcess>, StartError> ScriptedElevation::start(
    const ElevatedStart& request) {
  {
    // Only the recording of the request happens under the lock; the callback and the start run
    // outside it.
    std::lock_guard lock(mutex_);
    requests_.push_back({request.program, request.raw_arguments, request.image != nullptr});
  }
  if (on_request_) on_request_(request);
  switch (answer_) {
    case Answer::Decline:
      // A decline looks like a started process that exited with kErrorCancelled, not like a start
      // error.
      return std::make_unique<AnsweredChild>(WaitResult::exited(kErrorCancelled));
    case Answer::FailStart:
      return std::make_unique<AnsweredChild>(WaitResult::start_failed(1, failure_text));
    case Answer::Grant:
      break;
  }
  // Grant starts the program through launcher_ without a window, passing the image through and
  // setting kElevatedVar to "1" in spec.environment.
  LaunchSpec spec;
  spec.program = request.program;
  spec.raw_tail = request.raw_arguments;
  spec.no_window = true;
  spec.environment = {{std::string(kElevatedVar), "1"}};
  spec.image = request.image;
  return launcher_.start(spec);
}

}  // namespace vm::platform
