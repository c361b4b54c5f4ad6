// "installed.json": its exact bytes, its strict reading, and changes that keep every record.
#include "install/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::install::InstalledProduct;

// Fills every field a zip install uses and leaves uninstall, app and quiet_args unset, so the
// expected JSON below shows how unset fields are written: an empty array for the list and null for
// the texts.
InstalledProduct zip_record() {
  InstalledProduct p;
  p.slug = "aurora-c172";
  p.version = "1.4.2";
  p.kind = "zip";
  p.sim = "xp12";
  p.target = "/sims/X-Plane 12/Aircraft";
  p.placed = {"Aurora C172", "Aurora Manual.pdf"};
  p.path = "the Aircraft folder";
  p.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  p.installed_at = 1767225600;
  return p;
}

// The app-shaped record is the reverse of the zip one: no sim, target, placed or sha256. Its
// installed_at is the largest unsigned 64-bit value, 18446744073709551615, so writing and reading
// must carry that number digit for digit, and one more is rejected in the strict-reading cases.
InstalledProduct app_record() {
  InstalledProduct p;
  p.slug = "halvex";
  p.version = "2.0.0-rev.3";
  p.kind = "app";
  p.uninstall = {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvex"};
  p.path = "installed by its own setup program";
  p.installed_at = 18446744073709551615ULL;
  p.app = "Halvex";
  p.quiet_args = "/S /quiet";
  return p;
}

// Builds the smallest record the reader accepts, holding only slug, version, path and
// installed_at, the four keys whose absence makes parse_installed fail.
InstalledProduct named(std::string slug, std::string version = "1.0") {
  InstalledProduct p;
  p.slug = std::move(slug);
  p.version = std::move(version);
  p.path = "installed by its own setup program";
  p.installed_at = 1;
  return p;
}

// Reduces records to their slugs in file order, so tests can check ordering and duplicates without
// comparing whole records.
std::vector<std::string> slugs(const std::vector<InstalledProduct>& products) {
  std::vector<std::string> out;
  for (const auto& p : products) out.push_back(p.slug);
  return out;
}

// Members are initialised in declaration order: tmp exists first, env then points the user's
// folders into it, and file is derived from env's data folder. No test creates that folder ahead
// of time.
class InstalledRegistryTest : public ::testing::Test {
 protected:
  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env{tmp.path()};
  fs::path file = env.folders().data_dir() / "installed.json";
};

TEST_F(InstalledRegistryTest, WritesTheTwelveKeysInOrderPrettyPrintedWithTwoSpaces) {
  ASSERT_TRUE(vm::install::save_installed({zip_record(), app_record()}));
  // Pins the exact bytes of the file: two-space indent, the twelve keys in a fixed order, unset
  // texts as null and unset lists as [], escaped backslashes, and no newline after the closing
  // brace.
  const std::string expected = R"({
  "products": [
    {
      "slug": "aurora-c172",
      "version": "1.4.2",
      "kind": "zip",
      "sim": "xp12",
      "target": "/sims/X-Plane 12/Aircraft",
      "placed": [
        "Aurora C172",
        "Aurora Manual.pdf"
      ],
      "uninstall": [],
      "path": "the Aircraft folder",
      "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "installed_at": 1767225600,
      "app": null,
      "quiet_args": null
    },
    {
      "slug": "halvex",
      "version": "2.0.0-rev.3",
      "kind": "app",
      "sim": null,
      "target": null,
      "placed": [],
      "uninstall": [
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvex"
      ],
      "path": "installed by its own setup program",
      "sha256": null,
      "installed_at": 18446744073709551615,
      "app": "Halvex",
      "quiet_args": "/S /quiet"
    }
  ]
})";
  EXPECT_EQ(vm::test::read_file(file), expected);
  // Reading back gives records equal to the ones saved, so nothing is lost between the two
  // directions, including the backslashes in the uninstall key and the full 64-bit time.
  EXPECT_EQ(vm::install::load_installed(),
            (std::vector<InstalledProduct>{zip_record(), app_record()}));
  // A save goes through a sibling ".tmp" file, as the failed-write test shows by blocking that
  // path, and a successful save leaves none behind.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // An empty list still writes the products key with an empty array, which is also what removing a
  // slug from an empty registry produces.
  ASSERT_TRUE(vm::install::save_installed({}));
  EXPECT_EQ(vm::test::read_file(file), "{\n  \"products\": []\n}");
}

TEST_F(InstalledRegistryTest, TheWindowGetsTheSameKeysCompact) {
  // The conversion to JSON on its own, as the window receives it, gives the same twelve keys in
  // the same order with no whitespace at all.
  vm::json::Json j = zip_record();
  EXPECT_EQ(vm::json::dump_compact(j),
            R"({"slug":"aurora-c172","version":"1.4.2","kind":"zip","sim":"xp12",)"
            R"("target":"/sims/X-Plane 12/Aircraft","placed":["Aurora C172","Aurora Manual.pdf"],)"
            R"("uninstall":[],"path":"the Aircraft folder",)"
            R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
            R"("installed_at":1767225600,"app":null,"quiet_args":null})");
}

TEST(InstalledReading, IsStrictAndAllOrNothing) {
  // Every case below builds on this fragment of the four required keys, so a rejection can be
  // traced to the one key a case adds, drops or changes.
  const std::string minimal = R"("slug":"a","version":"1","path":"p","installed_at":5)";
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  // Each text is a whole file, and readable means parse_installed returns a value. Unknown keys
  // pass at any depth, but a repeated key fails at either level. placed, uninstall and kind may be
  // absent but not null. The five optional texts may be null but not another type. installed_at
  // must be a plain non-negative integer within 64 bits, so 5.0 and "5" fail. Key names are
  // case-sensitive, and one bad record rejects the whole file.
  const std::vector<Case> cases = {
      {"minimal record", "{\"products\":[{" + minimal + "}]}", true},
      {"no records", R"({"products":[]})", true},
      {"white space after the object", "{\"products\":[]}\r\n\t ", true},
      {"optional texts null",
       "{\"products\":[{" + minimal +
           R"(,"sim":null,"target":null,"sha256":null,"app":null,"quiet_args":null}]})",
       true},
      {"unknown keys at any depth",
       "{\"x\":{\"y\":[1,{\"z\":2}]},\"products\":[{" + minimal + R"(,"extra":{"placed":null}}]})",
       true},
      {"missing products", R"({})", false},
      {"products twice", R"({"products":[],"products":[]})", false},
      {"products null", R"({"products":null})", false},
      {"a key twice in a record", "{\"products\":[{" + minimal + R"(,"slug":"b"}]})", false},
      {"missing slug", R"({"products":[{"version":"1","path":"p","installed_at":5}]})", false},
      {"missing version", R"({"products":[{"slug":"a","path":"p","installed_at":5}]})", false},
      {"missing path", R"({"products":[{"slug":"a","version":"1","installed_at":5}]})", false},
      {"missing installed_at", R"({"products":[{"slug":"a","version":"1","path":"p"}]})", false},
      {"placed null", "{\"products\":[{" + minimal + R"(,"placed":null}]})", false},
      {"uninstall null", "{\"products\":[{" + minimal + R"(,"uninstall":null}]})", false},
      {"placed of numbers", "{\"products\":[{" + minimal + R"(,"placed":[1]}]})", false},
      {"kind null", "{\"products\":[{" + minimal + R"(,"kind":null}]})", false},
      {"sim a number", "{\"products\":[{" + minimal + R"(,"sim":2024}]})", false},
      {"installed_at negative",
       R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":-1}]})", false},
      {"installed_at fraction",
       R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":5.0}]})", false},
      {"installed_at past 64 bits",
       R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":18446744073709551616}]})",
       false},
      {"installed_at text",
       R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":"5"}]})", false},
      {"slug differing in case",
       R"({"products":[{"Slug":"a","version":"1","path":"p","installed_at":5}]})", false},
      {"one bad record among good ones",
       "{\"products\":[{" + minimal + "},{" + minimal + R"(,"placed":null}]})", false},
      {"trailing text", "{\"products\":[]} x", false},
      {"two objects", "{\"products\":[]}{\"products\":[]}", false},
      {"an array", "[]", false},
      {"empty", "", false},
      {"truncated", "{\"products\":[{" + minimal, false},
  };
  // A failing check prints the case's name, so a regression names the rule it broke.
  for (const Case& c : cases) {
    auto read = vm::install::parse_installed(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.name;
  }

  // The minimal record shows the defaults for absent keys: kind becomes "installer", placed stays
  // empty, and installed_at is read as exactly 5.
  auto read = vm::install::parse_installed("{\"products\":[{" + minimal + "}]}");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].kind, "installer");
  EXPECT_TRUE((*read)[0].placed.empty());
  EXPECT_EQ((*read)[0].installed_at, 5u);
}

TEST_F(InstalledRegistryTest, AnUnreadableFileIsAnEmptyRegistryAndTheNextWriteReplacesIt) {
  EXPECT_TRUE(vm::install::load_installed().empty());  // no file, no folder yet

  // The text is valid JSON, but its one record has placed set to null, which the strict reading
  // rejects for the whole file.
  vm::test::write_file(
      file,
      R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":5,"placed":null}]})");
  // load_installed turns a failed read into an empty list rather than keeping any part of the
  // file.
  EXPECT_TRUE(vm::install::load_installed().empty());
  // find_installed reads through the same strict path, so it finds nothing even though a record
  // with slug a is in the file.
  EXPECT_FALSE(vm::install::find_installed("a"));

  // The upsert starts from the empty list that the failed read gave, so the unreadable content is
  // dropped and the file ends up holding only b.
  ASSERT_TRUE(vm::install::upsert_installed(named("b")));
  EXPECT_EQ(slugs(vm::install::load_installed()), std::vector<std::string>{"b"});
}

TEST_F(InstalledRegistryTest, UpsertMovesTheRecordToTheEndAndLeavesOneOfItsSlug) {
  // The data folder does not exist before the first write, so upsert must create it.
  EXPECT_FALSE(fs::exists(env.folders().data_dir()));
  ASSERT_TRUE(vm::install::upsert_installed(named("a")));  // creates the data folder
  ASSERT_TRUE(vm::install::upsert_installed(named("b")));
  ASSERT_TRUE(vm::install::upsert_installed(named("c")));
  // Upserting a again removes the old a and appends the new one rather than replacing it in place,
  // so the order becomes b, c, a.
  ASSERT_TRUE(vm::install::upsert_installed(named("a", "2.0")));
  const auto products = vm::install::load_installed();
  EXPECT_EQ(slugs(products), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(products.back().version, "2.0");
  EXPECT_EQ(vm::install::find_installed("a")->version, "2.0");
  // Lookup is case-sensitive: "A" does not find "a".
  EXPECT_FALSE(vm::install::find_installed("A"));
}

TEST_F(InstalledRegistryTest, HandEditedDuplicatesFindTheFirstAndGoTogether) {
  // save_installed writes the list as given, duplicates included, as a hand edit might leave it.
  ASSERT_TRUE(vm::install::save_installed(
      {named("a", "1"), named("b"), named("a", "2"), named("c"), named("c", "9")}));
  // With two records for a, lookup returns the first in file order, version 1, not version 2.
  EXPECT_EQ(vm::install::find_installed("a")->version, "1");

  // Upsert drops every record with slug a and appends the new one at the end, leaving the two c
  // records alone: [a1, b, a2, c, c9] becomes [b, c, c9, a3].
  ASSERT_TRUE(vm::install::upsert_installed(named("a", "3")));
  EXPECT_EQ(slugs(vm::install::load_installed()), (std::vector<std::string>{"b", "c", "c", "a"}));
  // Removal likewise takes every record with the slug, so both c records go.
  ASSERT_TRUE(vm::install::remove_installed("c"));
  EXPECT_EQ(slugs(vm::install::load_installed()), (std::vector<std::string>{"b", "a"}));
}

TEST_F(InstalledRegistryTest, RemovingAnAbsentSlugStillWritesTheFile) {
  // Removing a slug that is not there still counts as success and writes the file, creating it
  // with an empty list when there was none.
  ASSERT_TRUE(vm::install::remove_installed("nothing"));
  EXPECT_EQ(vm::test::read_file(file), "{\n  \"products\": []\n}");

  // Extra keys are lost on the next write; the records stay.
  vm::test::write_file(
      file,
      R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":5,"extra":1}],"more":2})");
  // kept is the record the reader builds from the hand-written text: the four keys it names, with
  // every other field at its default.
  InstalledProduct kept = named("a", "1");
  kept.path = "p";
  kept.installed_at = 5;
  // Even a removal that removes nothing rewrites the whole file in the form installed_text gives,
  // so the unknown keys at both levels are gone afterwards.
  ASSERT_TRUE(vm::install::remove_installed("nothing"));
  EXPECT_EQ(vm::test::read_file(file), vm::install::installed_text({kept}));
}

TEST_F(InstalledRegistryTest, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  // doomed exists before any thread starts, so thread 0's removal halfway through has a real
  // record to delete while the other threads are adding theirs.
  ASSERT_TRUE(vm::install::upsert_installed(named("doomed")));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread upserts its own ten slugs, p<thread>-<index>. If two threads each read the list
    // and then wrote it back unserialised, one thread's additions or the removal would be lost.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(vm::install::upsert_installed(named(fmt::format("p{}-{}", t, i))));
        if (t == 0 && i == kEach / 2) {
          ASSERT_TRUE(vm::install::remove_installed("doomed"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto products = vm::install::load_installed();
  // 8 threads times 10 upserts gives 80 records, with doomed removed, so any lost update shows up
  // as a smaller count or a missing slug.
  EXPECT_EQ(products.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(vm::install::find_installed(fmt::format("p{}-{}", t, i))) << t << "/" << i;
    }
  }
  EXPECT_FALSE(vm::install::find_installed("doomed"));
  // None of the concurrent saves leaves its temporary file behind.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(InstalledRegistryTest, AFailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(vm::install::upsert_installed(zip_record()));
  const std::string before = vm::test::read_file(file);
  // With a folder at the temporary path, opening the temporary file fails before the real file is
  // touched.
  fs::create_directory(file.string() + ".tmp");  // the temporary file cannot be created

  auto upserted = vm::install::upsert_installed(app_record());
  ASSERT_FALSE(upserted);
  // The error carries the system's own message for the failed open, not a generic one.
  EXPECT_NE(upserted.error().find("Is a directory"), std::string::npos) << upserted.error();
  // Removal writes the same way, so it fails too, even though the slug is present.
  auto removed = vm::install::remove_installed("aurora-c172");
  EXPECT_FALSE(removed);
  // The old file is byte-for-byte unchanged and still readable, so a failed write leaves no
  // partial registry.
  EXPECT_EQ(vm::test::read_file(file), before);
  EXPECT_EQ(vm::install::load_installed(), std::vector<InstalledProduct>{zip_record()});
}

TEST_F(InstalledRegistryTest, AFolderThatCannotBeMadeIsTheSystemsErrorText) {
  fs::create_directories(env.folders().local_app_data());
  // A plain file sits where a folder on the data path must go, so creating the data folder fails.
  // The upsert reports the system's "Not a directory" text.
  vm::test::write_file(env.folders().local_app_data() / "Velmora", "a file where a folder goes");
  auto saved = vm::install::upsert_installed(named("a"));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();
}

}  // namespace
