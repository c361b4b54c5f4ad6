// The strict JSON reader on hostile answers and on a plain one.
//
// A shop answer of 8 MiB of opening brackets is refused at the first level past the nesting limit,
// so it costs about what a small record does, not the seconds and hundreds of MB a tree of
// millions of levels would. Three documents of about 8 MB (the size of the largest shop answer the
// program reads) show that reading takes time linear in the size whatever the shape: one object
// of 700,000 keys, one array of 700,000 texts, and objects nested to the depth limit. The wide
// object's rate stays within a small factor of the long array's. An object whose keys were made to
// collide under the standard library's string hash reads at the rate of ordinary keys.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "support/colliding_keys.hpp"

namespace {

constexpr std::int64_t kWideCount = 700'000;

void parse_each_time(benchmark::State& state, const std::string& text, std::int64_t items) {
  for (auto _ : state) {
    auto parsed = vm::json::parse_strict(text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * items);
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

// `open`, then `count` items made by `item` (given 0, 1, ...) with commas between, then `close`.
template <class Item>
std::string listed(char open, std::int64_t count, Item item, char close) {
  std::string text(1, open);
  for (std::int64_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += item(i);
  }
  text += close;
  return text;
}

// {"k0":0,"k1":0,...}: 8.3 MB with 700,000 keys.
void BM_ParseWideObject(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const std::string text = listed(
      '{', count, [](auto i) { return "\"k" + std::to_string(i) + "\":0"; }, '}');
  parse_each_time(state, text, count);
}
BENCHMARK(BM_ParseWideObject)->Arg(70'000)->Arg(kWideCount)->Unit(benchmark::kMillisecond);

// ["k0:0","k1:0",...]: the same texts as one long array, 8.3 MB.
void BM_ParseLongArray(benchmark::State& state) {
  const std::string text = listed(
      '[', kWideCount, [](auto i) { return "\"k" + std::to_string(i) + ":0\""; }, ']');
  parse_each_time(state, text, kWideCount);
}
BENCHMARK(BM_ParseLongArray)->Unit(benchmark::kMillisecond);

// An object whose keys were made offline to share one value of the standard library's fixed
// string hash (16,384 keys of 224 bytes, 8.5 MB with their escapes), beside one of as many keys of
// the same length that share nothing. A table hashed with the fixed hash puts every colliding key
// in one probe chain, so the first takes time in the square of its width; the reader's seeded hash
// scatters them like any other keys.
constexpr int kCollidingBits = 14;

std::string object_of(const std::vector<std::string>& keys) {
  return listed(
      '{', static_cast<std::int64_t>(keys.size()),
      [&](auto i) { return vm::testing::json_string(keys[static_cast<std::size_t>(i)]) + ":0"; },
      '}');
}

void BM_ParseCollidingKeys(benchmark::State& state) {
  const std::vector<std::string> keys = vm::testing::colliding_texts(kCollidingBits);
  parse_each_time(state, object_of(keys), static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_ParseCollidingKeys)->Unit(benchmark::kMillisecond);

// The same texts, each with its first 8 bytes replaced by its number: as long, the same bytes
// after that, and nothing shared in their hashes.
void BM_ParseOrdinaryKeysOfTheSameShape(benchmark::State& state) {
  std::vector<std::string> keys = vm::testing::colliding_texts(kCollidingBits);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string number = std::to_string(i);
    keys[i].replace(0, 8, std::string(8 - number.size(), '0') + number);
  }
  parse_each_time(state, object_of(keys), static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_ParseOrdinaryKeysOfTheSameShape)->Unit(benchmark::kMillisecond);

// An array of objects each nested to the depth limit ({"a":{"a":...{"a":0}...}}), 8.3 MB.
void BM_ParseDeepDocument(benchmark::State& state) {
  constexpr std::size_t kLevels = vm::json::kMaxJsonDepth - 1;
  std::string one;
  for (std::size_t i = 0; i < kLevels; ++i) one += R"({"a":)";
  one += "0";
  one += std::string(kLevels, '}');
  const auto count = static_cast<std::int64_t>(8'300'000 / (one.size() + 1));
  const std::string text = listed(
      '[', count, [&](auto) { return one; }, ']');
  parse_each_time(state, text, count * static_cast<std::int64_t>(kLevels));
}
BENCHMARK(BM_ParseDeepDocument)->Unit(benchmark::kMillisecond);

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
  parse_each_time(state, text, 400);
}
BENCHMARK(BM_ParseALibrarySizedAnswer);

}  // namespace
