#pragma once
// Starting a program with pipes on its three standard streams, for whoever then feeds and reads
// them: the piped run of platform/piped_run.hpp, and tests that talk to a child line by line.
//
// The pipe ends are created close-on-exec: the child holds only its own ends, as its standard
// streams, so the end of its input arrives as soon as the caller closes the other end. The child
// starts with default handling of SIGPIPE and no blocked signals, whatever the caller set.
#include <sys/types.h>

#include <expected>
#include <string>

#include "base/unique_fd.hpp"
#include "platform/piped_run.hpp"

namespace vm::platform {

struct PipedChild {
  pid_t pid = -1;
  UniqueFd input;   // the child's standard input, to write to
  UniqueFd output;  // its standard output, to read
  UniqueFd error;   // its standard error, to read
};

// Starts `spec.program` with `spec.arguments`; the environment is the caller's own without
// `spec.removed_environment`, plus `spec.set_environment`. Fails with the system's text.
std::expected<PipedChild, std::string> start_piped_child(const PipedRunSpec& spec);

}  // namespace vm::platform
