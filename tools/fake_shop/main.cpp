// velmora-fake-shop: the fake shop as a program of its own, for the demo and for tests that drive
// it from outside. See README.md for its command line.
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fake_shop/fake_shop.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: velmora-fake-shop --data-dir DIR [--port N] [--fixtures DIR] [--quiet]\n"
    "  --data-dir DIR  where ca.pem, server.pem, server.key and the \"ready\" file go\n"
    "  --port N        the port on 127.0.0.1 (default 0: any free port)\n"
    "  --fixtures DIR  the fixture folder (default: the bundled fixtures)\n"
    "  --quiet         no line per request on stderr\n";

int usage_error(std::string_view message) {
  std::fprintf(stderr, "velmora-fake-shop: %.*s\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Bundled fixtures next to the program win over the ones in the source tree.
std::filesystem::path default_fixtures() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::filesystem::is_directory(exe.parent_path() / "fixtures")) {
    return exe.parent_path() / "fixtures";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  vm::fake_shop::Options options;
  options.log_requests = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--data-dir" && has_value) {
      options.data_dir = argv[++i];
    } else if (arg == "--fixtures" && has_value) {
      options.fixtures_dir = argv[++i];
    } else if (arg == "--port" && has_value) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage_error("bad port");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--quiet") {
      options.log_requests = false;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else {
      return usage_error(fmt::format("unknown argument {}", arg));
    }
  }
  if (options.data_dir.empty()) return usage_error("--data-dir is required");
  if (options.fixtures_dir.empty()) options.fixtures_dir = default_fixtures();

  // SIGINT and SIGTERM are taken by sigwait below; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vm::fake_shop::FakeShop shop;
  auto port = shop.start(options);
  if (!port) {
    std::fprintf(stderr, "velmora-fake-shop: %s\n", port.error().c_str());
    return 1;
  }

  // The "ready" file holds the origin; written whole, then renamed, so a reader never sees half.
  const auto ready = options.data_dir / "ready";
  {
    std::ofstream out(ready.string() + ".tmp", std::ios::trunc);
    out << shop.origin() << '\n';
  }
  std::filesystem::rename(ready.string() + ".tmp", ready);
  std::printf("listening on %s\nca file %s\n", shop.origin().c_str(), shop.ca_file().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::error_code ec;
  std::filesystem::remove(ready, ec);
  shop.stop();
  return 0;
}
