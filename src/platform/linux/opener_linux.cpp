#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.hpp"
#include "platform/opener.hpp"

extern char** environ;

namespace vm::platform {

std::expected<void, std::string> DesktopOpener::open(const std::string& target) {
  // The target is one element of the argument vector, never shell text. xdg-open has no "--", so
  // a target that would read as an option is refused.
  if (target.empty() || target[0] == '-') {
    return std::unexpected("not an address, file or folder");
  }
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the handler outlives us and never gets our terminal's signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, "xdg-open", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(files::os_error_text(rc));
  // Reap it in the background so it does not linger as a zombie; we never wait for the browser.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vm::platform
