/*
 * Runs a copied sleep under a chosen name through the platform launcher, and kills and reaps it on
 * stop or destruction.
 */
#include "support/running_program.hpp"

#include <signal.h>

namespace vm::test {

namespace fs = std::filesystem;

RunningProgram::RunningProgram(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path exe = dir / (name + ".exe");
  fs::copy_file("/bin/sleep", exe, fs::copy_options::skip_existing);
  platform::LaunchSpec spec;
  spec.program = exe;
  spec.arguments = {"600"};
  auto started = platform::system_launcher().start(spec);
  // On a failed launch child_ stays empty, so started() is false and stop does nothing.
  if (started) child_ = std::move(*started);
}

RunningProgram::~RunningProgram() {
  stop();
}

void RunningProgram::stop() {
  if (!child_) return;
  ::kill(child_->pid(), SIGKILL);
  (void)child_->wait_until(std::nullopt);
  child_.reset();
}

}  // namespace vm::test
