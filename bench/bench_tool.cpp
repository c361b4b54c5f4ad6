// One placement or one download by the Manager's own code, timed from outside like any other
// program (bench/compare_*.sh run it beside bsdtar, 7-Zip and curl):
//
//   velmora-bench-tool unpack ZIP TARGET
//       unpacks ZIP into the folder TARGET as the product "bench-product" (over what an earlier
//       run placed there, if anything), flush and placement journal included
//   velmora-bench-tool download URL SHA256 SIZE CA_FILE STEM
//       downloads URL into STEM.bin with its SHA-256 checked, as a product download does
//
// The data folder (placement journals) is $LOCALAPPDATA, as for the program. With
// VELMORA_BENCH_STEPS=1 the unpack prints, on stderr, the time from start at each placement step.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "install/download.hpp"
#include "install/placement.hpp"
#include "install/unpack.hpp"
#include "lib/app.hpp"
#include "quiet_shell.hpp"
#include "shop/client/http_client.hpp"

namespace {

namespace fs = std::filesystem;

int unpack(const fs::path& zip, const fs::path& target) {
  if (const char* steps = std::getenv("VELMORA_BENCH_STEPS"); steps && std::string(steps) == "1") {
    const auto start = std::chrono::steady_clock::now();
    vm::install::set_placement_step_hook([start](std::string_view what) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      fmt::print(stderr, "{:6} ms  {}\n", ms.count(), what);
    });
  }
  std::atomic<bool> cancel{false};
  auto result = vm::install::unpack_zip_job(zip, target, "bench-product", cancel, {});
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  return 0;
}

int download(const std::string& url, const std::string& sha256, std::uint64_t size,
             const fs::path& ca_file, const fs::path& stem) {
  auto client = vm::shop::HttpClient::create(vm::shop::download_client_settings(ca_file));
  if (!client) {
    fmt::print(stderr, "{}\n", client.error());
    return 1;
  }
  vm::AppState app_state;
  vm::Runtime runtime(1, 1);
  vm::bench::QuietShell shell;
  vm::App app(app_state, runtime, vm::Platform{.shell = &shell});
  const vm::install::InstallContext ctx{app, **client, "https://shop.invalid", std::nullopt,
                                        std::make_shared<std::atomic<bool>>(false)};
  const vm::shop::DownloadRef ref{url, sha256, size, "zip", {}, {}};
  auto file = vm::install::download_product_file(ctx, "bench", ref, stem, "bin");
  if (!file) {
    fmt::print(stderr, "{}\n", file.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "unpack" && argc == 4) return unpack(argv[2], argv[3]);
  if (what == "download" && argc == 7) {
    return download(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), argv[5], argv[6]);
  }
  fmt::print(stderr,
             "usage: velmora-bench-tool unpack ZIP TARGET\n"
             "       velmora-bench-tool download URL SHA256 SIZE CA_FILE STEM\n");
  return 2;
}
