// Placement speed of the zip unpacker: a large many-file zip (stored and deflate entries) and a
// 7-Zip enhanced-deflate zip, each unpacked into an empty simulator folder per iteration; and the
// enhanced-deflate decoder on its own beside zlib's inflate on data of the same shape.
//
// The fixtures are made once per run in a temporary folder. bench/compare_unpack.sh passes its
// own (the same files it gives unzip, bsdtar and 7-Zip) through VELMORA_BENCH_MANY_ZIP and
// VELMORA_BENCH_D64_ZIP.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../tests/install/zip_fixtures.hpp"
#include "install/deflate64.hpp"
#include "install/unpack.hpp"

namespace {

namespace fs = std::filesystem;
namespace zipfx = vm::test::zipfx;

class Fixtures {
 public:
  static Fixtures& get() {
    static Fixtures f;
    return f;
  }

  fs::path many_zip;
  fs::path d64_zip;     // empty when 7-Zip is missing and none was given
  std::string d64_raw;  // one enhanced-deflate stream and what it decodes to
  std::string d64_plain;
  std::string deflate_raw;  // zlib's deflate of text of the same shape
  std::string deflate_plain;
  fs::path work;

  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(work, ec);
  }

 private:
  Fixtures() {
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    work = pattern;
    // The data folder (where each placement keeps its journal) stays inside the work folder.
    ::setenv("LOCALAPPDATA", (work / "local").c_str(), 1);

    if (const char* given = std::getenv("VELMORA_BENCH_MANY_ZIP")) {
      many_zip = given;
    } else {
      // 2,400 files in 48 folders, about 40 MiB: text that deflates well, and random data stored.
      std::vector<zipfx::Item> items;
      for (int d = 0; d < 48; ++d) {
        const std::string dir = "Scenery" + std::to_string(d % 4) + "/tiles" + std::to_string(d);
        for (int f = 0; f < 50; ++f) {
          if (f % 5 == 0) {
            items.push_back({dir + "/t" + std::to_string(f) + ".dds",
                             zipfx::repeated_random(24 * 1024, 1, d * 100 + f), false});
          } else {
            items.push_back({dir + "/f" + std::to_string(f) + ".xml",
                             zipfx::text_lines(200, d * 100 + f), true});
          }
        }
      }
      many_zip = work / "many.zip";
      zipfx::write_zip(many_zip, items);
    }

    const std::string far = zipfx::repeated_random(48 * 1024, 64, 3);  // 3 MiB, repeats 48 KiB back
    const std::string text = zipfx::text_lines(60000, 9);              // about 4 MiB
    if (const char* given = std::getenv("VELMORA_BENCH_D64_ZIP")) {
      d64_zip = given;
    } else if (const auto seven = zipfx::seven_zip()) {
      zipfx::write_bytes(work / "d64src" / "Aircraft" / "textures.bin", far);
      zipfx::write_bytes(work / "d64src" / "Aircraft" / "panel.cfg", text);
      for (int i = 0; i < 8; ++i) {
        zipfx::write_bytes(work / "d64src" / "Aircraft" / ("sound" + std::to_string(i) + ".wav"),
                           zipfx::repeated_random(40 * 1024, 24, 50 + i));
      }
      d64_zip = work / "d64.zip";
      zipfx::seven_zip_deflate64(*seven, work / "d64src", d64_zip);
    }
    if (!d64_zip.empty() && std::getenv("VELMORA_BENCH_D64_ZIP") == nullptr) {
      d64_raw = zipfx::raw_entry(d64_zip, "Aircraft/panel.cfg").bytes;
      d64_plain = text;
    }
    deflate_plain = text;
    deflate_raw = zipfx::raw_deflate(text);
  }
};

void unpack_each_iteration(benchmark::State& state, const fs::path& zip) {
  Fixtures& fx = Fixtures::get();
  const fs::path target = fx.work / "Community";
  std::atomic<bool> cancel{false};
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    auto result = vm::install::unpack_zip_job(zip, target, "bench-product", cancel, {});
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    bytes = result->declared_bytes;
    entries = result->entries;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_UnpackManyFileZip(benchmark::State& state) {
  unpack_each_iteration(state, Fixtures::get().many_zip);
}
BENCHMARK(BM_UnpackManyFileZip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnpackDeflate64Zip(benchmark::State& state) {
  if (Fixtures::get().d64_zip.empty()) {
    state.SkipWithError("7-Zip is missing: no enhanced-deflate fixture");
    return;
  }
  unpack_each_iteration(state, Fixtures::get().d64_zip);
}
BENCHMARK(BM_UnpackDeflate64Zip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoder alone, in memory, beside zlib on text of the same shape.
void BM_Deflate64Decode(benchmark::State& state) {
  Fixtures& fx = Fixtures::get();
  if (fx.d64_raw.empty()) {
    state.SkipWithError("no enhanced-deflate stream");
    return;
  }
  std::vector<std::uint8_t> out(8192);
  for (auto _ : state) {
    std::size_t pos = 0;
    vm::install::Deflate64Reader reader(
        [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
          const std::size_t n = std::min(buf.size(), fx.d64_raw.size() - pos);
          std::memcpy(buf.data(), fx.d64_raw.data() + pos, n);
          pos += n;
          return n;
        });
    for (;;) {
      auto n = reader.read(out);
      if (!n) {
        state.SkipWithError(n.error().c_str());
        return;
      }
      if (*n == 0) break;
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fx.d64_plain.size() * state.iterations()));
}
BENCHMARK(BM_Deflate64Decode)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  Fixtures& fx = Fixtures::get();
  for (auto _ : state) {
    std::string out;
    if (zipfx::raw_inflate(fx.deflate_raw, &out) != Z_STREAM_END) {
      state.SkipWithError("inflate failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fx.deflate_plain.size() * state.iterations()));
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

}  // namespace
