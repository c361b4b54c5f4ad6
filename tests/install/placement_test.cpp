// The placement journal's recovery on hand-made leftovers; the crash at every step of a real
// placement is tested through the harness (tests/integration/harness_placement_crash_test.cpp).
#include "install/placement.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "install/registry.hpp"
#include "install/zip_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace zipfx = vm::test::zipfx;
using namespace vm::install;
using Tree = std::map<std::string, std::string>;

class PlacementRecoveryTest : public ::testing::Test {
 protected:
  fs::path target() const { return tmp / "sim" / "Community"; }

  // A placement of "Foo" and "Bar" over an earlier "Foo", interrupted with the new "Foo" in place
  // and the new "Bar" still in the staging folder.
  void leave_interrupted_placement(std::string_view phase) {
    zipfx::write_bytes(target() / "Foo" / "a.txt", "new a");
    zipfx::write_bytes(target() / ".velmora-replaced-Foo" / "a.txt", "old a");
    zipfx::write_bytes(target() / ".velmora-staging-p" / "Bar" / "b.txt", "new b");
    zipfx::write_bytes(target() / "Other" / "keep.txt", "not ours");
    InstalledProduct record;
    record.slug = "p";
    record.version = "2.0";
    record.kind = "zip";
    record.target = target().string();
    record.placed = {"Bar", "Foo"};
    record.path = target().string();
    record.installed_at = 1700000000;
    PlacementJournal journal{"p",
                             std::string(phase),
                             target().string(),
                             ".velmora-staging-p",
                             {{"Bar", std::nullopt}, {"Foo", ".velmora-replaced-Foo"}},
                             record};
    vm::json::Json doc = journal;
    vm::test::write_file(placement_journal_path("p"), vm::json::dump_pretty(doc));
  }

  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv user{tmp / "user"};
};

TEST_F(PlacementRecoveryTest, AnUnfinishedPlacementIsUndoneUnlessItWasMarkedPlaced) {
  leave_interrupted_placement(kPhasePlacing);
  ASSERT_TRUE(finish_placements());
  EXPECT_EQ(zipfx::snapshot(target()), (Tree{{"Foo", "<dir>"},
                                             {"Foo/a.txt", "old a"},
                                             {"Other", "<dir>"},
                                             {"Other/keep.txt", "not ours"}}));
  EXPECT_FALSE(fs::exists(placement_journal_path("p")));
  EXPECT_EQ(find_installed("p"), std::nullopt);

  // Stopped after the point of no return, with the clean-up begun (the earlier "Foo" already
  // removed): the rest is done, although the files alone no longer show a complete placement.
  fs::remove_all(target());
  leave_interrupted_placement(kPhasePlaced);
  fs::rename(target() / ".velmora-staging-p" / "Bar", target() / "Bar");
  fs::remove_all(target() / ".velmora-replaced-Foo");
  ASSERT_TRUE(finish_placements());
  EXPECT_EQ(zipfx::snapshot(target()), (Tree{{"Bar", "<dir>"},
                                             {"Bar/b.txt", "new b"},
                                             {"Foo", "<dir>"},
                                             {"Foo/a.txt", "new a"},
                                             {"Other", "<dir>"},
                                             {"Other/keep.txt", "not ours"}}));
  EXPECT_FALSE(fs::exists(placement_journal_path("p")));
  const auto record = find_installed("p");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->version, "2.0");
}

TEST_F(PlacementRecoveryTest, AJournalForAFolderThatIsNotThereWaitsAndRefusesInstallsThere) {
  leave_interrupted_placement(kPhasePlacing);
  const fs::path away = tmp / "unplugged";
  fs::rename(tmp / "sim", away);

  const std::string refused = "an earlier install into " + target().string() +
                              " was interrupted and could not be finished: No such file or "
                              "directory (os error 2)";
  EXPECT_TRUE(finish_placements("another-product", tmp / "elsewhere"));
  EXPECT_EQ(finish_placements("p").error(), refused);
  EXPECT_EQ(finish_placements("another-product", target()).error(), refused);
  EXPECT_TRUE(fs::exists(placement_journal_path("p")));

  // The folder is back: the placement is undone and nothing refuses any more.
  fs::rename(away, tmp / "sim");
  EXPECT_TRUE(finish_placements("p"));
  EXPECT_EQ(zipfx::read_bytes(target() / "Foo" / "a.txt"), "old a");
  EXPECT_FALSE(fs::exists(target() / ".velmora-staging-p"));
  EXPECT_FALSE(fs::exists(target() / ".velmora-replaced-Foo"));
  EXPECT_FALSE(fs::exists(placement_journal_path("p")));
}

}  // namespace
