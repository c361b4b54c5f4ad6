#pragma once
// A real process whose executable is named "{name}.exe" (a copy of sleep(1)), for tests of the
// checks that look for a program by its name in the system's process list. Ended by `stop` or the
// destructor.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/launcher.hpp"

namespace vm::test {

class RunningProgram {
 public:
  // Copies /bin/sleep to `dir`/{name}.exe (unless a copy is there, which may be running) and
  // starts it.
  RunningProgram(const std::filesystem::path& dir, const std::string& name);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return child_ != nullptr; }
  int pid() const { return child_ ? child_->pid() : -1; }
  void stop();

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace vm::test
