// The strict JSON reader on a hostile answer and on a plain one: a shop answer of 8 MiB of
// opening brackets is refused at the first level past the nesting limit, so it costs about what
// a small record does, not the seconds and hundreds of MB a tree of millions of levels would.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_read.hpp"

namespace {

void BM_RefuseEightMiBOfBrackets(benchmark::State& state) {
  const std::string text(std::size_t{8} << 20, '[');
  for (auto _ : state) {
    auto parsed = vm::json::parse_strict(text);
    if (parsed) state.SkipWithError("a document nested 8 million levels deep was accepted");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RefuseEightMiBOfBrackets);

// A library-sized answer: a few hundred items, each a few levels deep.
void BM_ParseALibrarySizedAnswer(benchmark::State& state) {
  std::string text = R"({"items":[)";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) text += ",";
    text +=
        R"({"product":{"slug":"p)" + std::to_string(i) +
        R"(","title":"Product","sims":["msfs2024","xp12"],"version":"1.0"},)"
        R"("entitlement_id":"e","purchased_at":1730419200,)"
        R"("download":{"url":"https://shop.example/d.zip","sha256":"00","size":1024,"kind":"zip"}})";
  }
  text += R"(],"platform":"windows"})";
  for (auto _ : state) {
    auto parsed = vm::json::parse_strict(text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseALibrarySizedAnswer);

}  // namespace
