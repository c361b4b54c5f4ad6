// Download speed of the product download: the whole download step (HTTPS from the loopback fake
// shop, SHA-256 while the bytes arrive, the ".part" file on disk, the digest check and the rename
// to the final name) for one large file per iteration.
//
// bench/compare_download.sh starts the fake shop as a program of its own, registers the file and
// passes it in through VELMORA_BENCH_DOWNLOAD_URL, _SHA256, _SIZE and _CA, so that this benchmark
// and `curl | sha256sum` fetch the same bytes from the same server. Without them the benchmark
// starts a fake shop in this process with a file of VELMORA_BENCH_DOWNLOAD_MB MiB (default 1024).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "base/runtime.hpp"
#include "install/download.hpp"
#include "lib/app.hpp"
#include "quiet_shell.hpp"
#include "shop/client/http_client.hpp"

#ifdef VELMORA_BENCH_WITH_FAKE_SHOP
#include "fake_shop/fake_shop.hpp"
#endif

namespace {

namespace fs = std::filesystem;

using vm::bench::QuietShell;

struct Source {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  fs::path ca_file;
  std::string error;  // set when no source could be made
};

class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  Source source;
  fs::path work;

  ~Fixture() {
#ifdef VELMORA_BENCH_WITH_FAKE_SHOP
    if (shop_) shop_->stop();
#endif
    std::error_code ec;
    fs::remove_all(work, ec);
  }

 private:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "velmora-download-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    work = pattern;
    if (const char* url = std::getenv("VELMORA_BENCH_DOWNLOAD_URL")) {
      source.url = url;
      source.sha256 = std::getenv("VELMORA_BENCH_DOWNLOAD_SHA256");
      source.size = std::strtoull(std::getenv("VELMORA_BENCH_DOWNLOAD_SIZE"), nullptr, 10);
      source.ca_file = std::getenv("VELMORA_BENCH_DOWNLOAD_CA");
      return;
    }
#ifdef VELMORA_BENCH_WITH_FAKE_SHOP
    const char* mb_text = std::getenv("VELMORA_BENCH_DOWNLOAD_MB");
    const std::uint64_t mb = mb_text != nullptr ? std::strtoull(mb_text, nullptr, 10) : 1024;
    const fs::path file = work / "big.bin";
    {
      // Random bytes: nothing on the way can make the transfer smaller.
      std::mt19937_64 rng(42);
      std::string block(1 << 20, '\0');
      std::ofstream out(file, std::ios::binary);
      for (std::uint64_t i = 0; i < mb; ++i) {
        for (std::size_t k = 0; k < block.size(); k += 8) {
          const std::uint64_t v = rng();
          std::memcpy(block.data() + k, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    shop_ = std::make_unique<vm::fake_shop::FakeShop>();
    auto started = shop_->start({.data_dir = work / "shop"});
    if (!started) {
      source.error = started.error();
      return;
    }
    const auto info = shop_->register_download(
        "big.bin", vm::fake_shop::Blob{.require_bearer = false, .file = file});
    source = Source{info.url, info.sha256, info.size, shop_->ca_file(), {}};
#else
    source.error = "set VELMORA_BENCH_DOWNLOAD_URL (see bench/compare_download.sh)";
#endif
  }

#ifdef VELMORA_BENCH_WITH_FAKE_SHOP
  std::unique_ptr<vm::fake_shop::FakeShop> shop_;
#endif
};

void BM_DownloadAndVerify(benchmark::State& state) {
  Fixture& fx = Fixture::get();
  if (!fx.source.error.empty()) {
    state.SkipWithError(fx.source.error.c_str());
    return;
  }
  auto client = vm::shop::HttpClient::create(vm::shop::download_client_settings(fx.source.ca_file));
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  vm::AppState app_state;
  vm::Runtime runtime(1, 1);
  QuietShell shell;
  vm::App app(app_state, runtime, vm::Platform{.shell = &shell});
  const vm::install::InstallContext ctx{app, **client, "https://shop.invalid", std::nullopt,
                                        std::make_shared<std::atomic<bool>>(false)};
  const vm::shop::DownloadRef ref{fx.source.url, fx.source.sha256, fx.source.size, "zip", {}, {}};
  const fs::path stem = fx.work / "downloads" / "bench-0123456789ab";
  for (auto _ : state) {
    auto file = vm::install::download_product_file(ctx, "bench", ref, stem, "bin");
    if (!file) {
      state.SkipWithError(file.error().c_str());
      return;
    }
    state.PauseTiming();
    fs::remove(file->path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fx.source.size * state.iterations()));
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
