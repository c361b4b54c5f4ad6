/*
 * Runs the signing fixture script from the source tree into a temporary folder on the first call
 * that succeeds, and returns that folder from then on.
 */
#include "support/signed_programs.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace vm::test {

namespace {

// Runs the fixture script into `out`; throws unless it exits with 0.
void make_signed_programs(const std::filesystem::path& out) {
  const std::string script =
      std::string(VELMORA_SOURCE_DIR) + "/tools/fixtures/make-signed-programs.sh";
  std::vector<std::string> argv = {script, out.string()};
  std::vector<char*> ptrs;
  // posix_spawn takes a null-terminated array of mutable pointers; these point into argv, which
  // outlives the spawn.
  for (std::string& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, ptrs.data(), environ) != 0) {
    throw std::runtime_error("could not start " + script);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(script +
                             " failed (are gcc-mingw-w64-x86-64, osslsigncode and "
                             "openssl installed? scripts/setup.sh installs them)");
  }
}

}  // namespace

const std::filesystem::path& signed_programs() {
  static TempDir dir;
  // A throwing script leaves this static uninitialised, so the next call runs the script again;
  // the static TempDir removes the folder at process exit.
  static const std::filesystem::path folder = [] {
    make_signed_programs(dir / "signed");
    return dir / "signed";
  }();
  return folder;
}

}  // namespace vm::test
