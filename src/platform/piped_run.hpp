#pragma once
// Running a program with pipes on its three standard streams: the input text is written to its
// standard input, which is then closed, and both its outputs are read to their ends while it runs.
//
// Writing the input and reading both outputs happen together, in one loop, so a child that fills
// one output pipe before it reads its input, or fills its error output while the output is read,
// never stalls itself or the caller. The pipe ends are created close-on-exec: the child holds
// only its own ends, as its standard streams, so the end of its input arrives as soon as the
// caller closes it. The run has no time limit unless its spec gives one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::platform {

struct PipedRunSpec {
  std::filesystem::path program;  // a path; no search
  std::vector<std::string> arguments;
  // Variables of the inherited environment that the child does not get; names are compared
  // without regard to ASCII letter case, as Windows compares them.
  std::vector<std::string> removed_environment;
  // Variables set in the child, over the inherited ones (whose like names it does not get).
  std::vector<std::pair<std::string, std::string>> set_environment;
  // Windows' CREATE_NO_WINDOW; nothing to do on Linux.
  bool no_window = true;
  // How long the whole run may take, its outputs' ends and the child's exit included; past it
  // the child is ended and reaped. None: as long as it takes.
  std::optional<std::chrono::milliseconds> time_limit;
  // The most of each output kept; the rest is read and dropped.
  std::size_t kept_output = std::numeric_limits<std::size_t>::max();
};

struct PipedRunResult {
  std::int32_t exit_code = 0;  // a child ended by a signal answers 128 plus the signal's number
  int signal = 0;              // the signal that ended it; 0 when it exited
  std::string out;             // the bytes it wrote, undecoded
  std::string err;
};

struct PipedRunError {
  enum class Step {
    Start,             // the program could not be started
    InputUnavailable,  // the child's input pipe is not there
    Write,             // the input could not be written; the child was ended (code 1) and reaped
    Wait,              // waiting for the child failed
    TimedOut,          // the run took longer than its time limit; the child was ended and reaped
  };
  Step step = Step::Start;
  std::string text;  // the system's error text
};

std::expected<PipedRunResult, PipedRunError> run_with_input(const PipedRunSpec& spec,
                                                            std::string_view input);

}  // namespace vm::platform
