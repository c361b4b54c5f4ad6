// The migration record "legacy-migration.json": its reading rules, its exact written form, the
// three outcomes of loading it, and the product table.
#include "migration/journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;

// The table pins which texts parse_journal accepts. The required keys are started, products,
// verified and complete. Unknown keys are skipped at any depth. A repeated key, a missing required
// key, a negative started, trailing non-space text, or a top level that is not an object makes the
// whole text unreadable. guided_account may be null, but inventory_products may not, and
// old_manager_retained must be a boolean.
TEST(JournalRecord, ReadsByTheRules) {
  struct Case {
    std::string label;
    std::string text;
    bool readable;
  };
  // The four required keys are held without braces, so each case can append keys after them and
  // then close the object itself.
  const std::string required = R"("started":1,"products":["halvex-x-plane-12"],"verified":{},)"
                               R"("complete":false)";
  const std::vector<Case> cases = {
      {"required keys only", "{" + required + "}", true},
      {"unknown keys skipped", "{" + required + R"(,"extra":{"deep":[1,2]}})", true},
      {"white space after", "{" + required + "} \n\t", true},
      {"a proof",
       R"({"started":1,"products":[],"verified":{"s":{"at":2,"version":"1.0",)"
       R"("exe_hash":"ab","more":null}},"complete":true})",
       true},
      {"guided_account null", "{" + required + R"(,"guided_account":null})", true},
      {"no verified", R"({"started":1,"products":[],"complete":false})", false},
      {"no started", R"({"products":[],"verified":{},"complete":false})", false},
      {"a proof without exe_hash",
       R"({"started":1,"products":[],"verified":{"s":{"at":2,)"
       R"("version":"1"}},"complete":false})",
       false},
      {"a duplicate key", "{" + required + R"(,"complete":true})", false},
      {"negative started", R"({"started":-1,"products":[],"verified":{},"complete":false})", false},
      {"inventory_products null", "{" + required + R"(,"inventory_products":null})", false},
      {"old_manager_retained as text", "{" + required + R"(,"old_manager_retained":"no"})", false},
      {"trailing text", "{" + required + "} x", false},
      {"empty text", "", false},
      {"an array", "[]", false},
  };
  // The label is streamed into each failure message, so a failing row names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_journal(c.text).has_value(), c.readable) << c.label;
  }

  // Optional keys that are left out take defaults: an empty inventory list, false for
  // old_manager_retained, and no guided account.
  auto defaults = parse_journal("{" + required + "}");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->inventory_products.empty());
  EXPECT_FALSE(defaults->old_manager_retained);
  EXPECT_EQ(defaults->guided_account, std::nullopt);
}

// journal_text indents by two spaces and writes every field in a fixed order, defaulted ones too
// (inventory_products as [] and old_manager_retained as false). It writes verified entries sorted
// by key and adds no newline after the closing brace.
TEST(JournalRecord, IsWrittenPrettyInFieldOrderWithoutAFinalLineBreak) {
  Journal j;
  j.started = 1718035200;
  j.products = {"halvex-msfs-2024", "halvex-x-plane-12"};
  // This proof is inserted before the other one, yet the expected text lists it second, so
  // verified is written in key order, not insertion order.
  j.verified["halvex-x-plane-12"] = Proof{1718035300, "5.2.0", std::string(64, 'a')};
  j.verified["halvex-msfs-2024"] = Proof{1718035400, "5.2.1", std::string(64, 'b')};
  j.guided_account = "mara.ellison@example.com";
  const std::string text = journal_text(j);
  EXPECT_EQ(text, R"({
  "started": 1718035200,
  "products": [
    "halvex-msfs-2024",
    "halvex-x-plane-12"
  ],
  "inventory_products": [],
  "verified": {
    "halvex-msfs-2024": {
      "at": 1718035400,
      "version": "5.2.1",
      "exe_hash": ")" +
                      std::string(64, 'b') +
                      R"("
    },
    "halvex-x-plane-12": {
      "at": 1718035300,
      "version": "5.2.0",
      "exe_hash": ")" +
                      std::string(64, 'a') +
                      R"("
    }
  },
  "complete": false,
  "old_manager_retained": false,
  "guided_account": "mara.ellison@example.com"
})");
  // Reading the written text back must give an equal Journal, so every field set here survives a
  // round trip.
  EXPECT_EQ(parse_journal(text), j);
}

// Loading has three outcomes. No file gives a default Journal. A file that fails parsing gives the
// unreadable error. A path that cannot be read as a file gives the could-not-be-read error. Both
// errors tell the caller the old Manager was kept.
TEST(JournalFile, MissingReadsAsNoMoveUnreadableIsAnError) {
  test::TempDir tmp;
  test::ScopedUserEnv env(tmp.path());
  // The record lives in the data folder of the environment ScopedUserEnv sets up, so each test
  // works on its own temporary copy.
  ASSERT_EQ(journal_path(), env.folders().data_dir() / "legacy-migration.json");

  auto missing = load_journal();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Journal{});

  // An empty file exists but parses to nothing, so it counts as unreadable rather than missing.
  test::write_file(journal_path(), "");
  EXPECT_EQ(load_journal().error(),
            "Migration record is unreadable; the old Manager has been kept.");

  fs::remove(journal_path());
  fs::create_directories(journal_path());  // a folder where the file belongs
  EXPECT_EQ(load_journal().error(),
            "Migration record could not be read; the old Manager has been kept.");
  // The folder is removed so the save below starts with nothing at the record's path.
  fs::remove(journal_path());

  Journal j;
  j.started = 5;
  j.products = {"halvex-msfs-2020"};
  // A successful save leaves no legacy-migration.tmp behind, and loading gives back exactly the
  // saved record.
  ASSERT_TRUE(save_journal(j));
  EXPECT_FALSE(fs::exists(env.folders().data_dir() / "legacy-migration.tmp"));
  EXPECT_EQ(load_journal(), j);
}

TEST(JournalFile, SavingCreatesTheDataFolderAndAFailedSaveKeepsThePreviousRecord) {
  test::TempDir tmp;
  test::ScopedUserEnv env(tmp.path());
  // The data folder does not exist yet, so save_journal itself must create it.
  ASSERT_FALSE(fs::exists(env.folders().data_dir()));
  Journal first;
  first.started = 7;
  first.verified["halvex-x-plane-12"] = Proof{8, "5.2.0", std::string(64, 'c')};
  ASSERT_TRUE(save_journal(first));
  const std::string saved = test::read_file(journal_path());
  // The saved file holds exactly the journal_text form, byte for byte.
  EXPECT_EQ(saved, journal_text(first));

  // The temporary file cannot be written: the error is answered and the record stays.
  fs::create_directories(env.folders().data_dir() / "legacy-migration.tmp" / "x");
  // The failed save must leave the earlier record's bytes untouched, so loading still gives first
  // and not second.
  Journal second = first;
  second.complete = true;
  auto failed = save_journal(second);
  ASSERT_FALSE(failed);
  // The failure must carry a message, not just a failed state.
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(test::read_file(journal_path()), saved);
  EXPECT_EQ(load_journal(), first);
}

// migration_product matches slugs exactly. A trailing space, different letter case, a prefix, or
// an empty slug all give "Unknown migration product".
TEST(MigrationProducts, TheTableAnswersExactSlugsOnly) {
  auto row = migration_product("halvex-x-plane-12");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->app, "HalvexXP");
  EXPECT_EQ(row->sim, "xp12");
  EXPECT_EQ(migration_product("halvex-msfs-2024")->app, "Halvex2024");
  EXPECT_EQ(migration_product("halvex-msfs-2020")->sim, "msfs2020");
  for (const char* slug : {"halvex-msfs-2024 ", "Halvex-msfs-2024", "halvex", ""}) {
    EXPECT_EQ(migration_product(slug).error(), "Unknown migration product") << slug;
  }
}

}  // namespace
}  // namespace vm
