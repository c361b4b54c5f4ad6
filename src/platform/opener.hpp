#pragma once
// Opening an address, a file or a folder with the user's default handler. The handler is started
// detached; success means only that it was started.
#include <expected>
#include <string>

namespace vm::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
};

// The desktop's own handler: `xdg-open` started with an argument vector, never through a shell.
class DesktopOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override;
};

}  // namespace vm::platform
