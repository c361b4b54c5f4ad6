/*
 * Checks the command helpers and the steps begin_startup takes before any window: which typed text
 * opens as a page under a fixed origin, how an address is shortened for the log, and what name the
 * PC gets from COMPUTERNAME. It also checks what start-up does to the old and new data folders and
 * which log lines it writes first. The StartupTest fixture gives each start-up test its own
 * temporary user environment, resets the handoff state on both sides of the test and closes the
 * log sink afterwards.
 */
#include "commands/core.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "lib/startup.hpp"
#include "migration/handoff.hpp"
#include "support/log_messages.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kOrigin = "https://velmora.shop";
const std::string kRefusal = "only shop pages open from here";

TEST(ShopPageAddress, OpensPathsAndAddressesUnderTheOriginOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> address;  // none: refused
  };
  // Scheme and host must match byte for byte, so a port, a userinfo "@", a longer host, an
  // uppercase host or http are refused. "//other.example/x" is only a path, so it stays under the
  // origin.
  const std::vector<Case> cases = {
      // a path is appended to the origin unchanged
      {"/", kOrigin + "/"},
      {"/account", kOrigin + "/account"},
      {"/account?code=1#x", kOrigin + "/account?code=1#x"},
      {"//other.example/x", kOrigin + "//other.example/x"},
      // a whole address must be the origin or lie below it
      {kOrigin, kOrigin},
      {kOrigin + "/", kOrigin + "/"},
      {kOrigin + "/x", kOrigin + "/x"},
      {kOrigin + "/product/a?b=c#d", kOrigin + "/product/a?b=c#d"},
      // refused
      {"", std::nullopt},
      {"account", std::nullopt},
      {kOrigin + "?q", std::nullopt},
      {kOrigin + "#f", std::nullopt},
      {kOrigin + ":8443/x", std::nullopt},
      {kOrigin + ".evil.com/x", std::nullopt},
      {kOrigin + "@evil.com/x", std::nullopt},
      {"https://other.example/x", std::nullopt},
      {"https://evil.example/" + kOrigin, std::nullopt},
      {"HTTPS://VELMORA.SHOP/x", std::nullopt},
      {"https://Velmora.shop/x", std::nullopt},
      {"http://velmora.shop/x", std::nullopt},
      {" " + kOrigin + "/x", std::nullopt},
      {"https://velmora.sho", std::nullopt},
  };
  for (const Case& c : cases) {
    auto address = vm::shop_page_address(kOrigin, c.text);
    if (c.address) {
      ASSERT_TRUE(address) << "'" << c.text << "' was refused";
      EXPECT_EQ(*address, *c.address) << c.text;
    } else {
      // The streamed text is built only when the assertion fails, that is when address holds a
      // value, so *address is read only then.
      ASSERT_FALSE(address) << "'" << c.text << "' was accepted as " << *address;
      EXPECT_EQ(address.error(), vm::command_error("invalid", kRefusal)) << c.text;
    }
  }
}

// The cut is at whichever of '?' or '#' comes first, so "/a#frag?not-a-query" logs as "/a" and
// "?only" logs as nothing.
TEST(AddressForLog, CutsTheAddressBeforeItsQueryOrFragment) {
  struct Case {
    std::string address;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {kOrigin + "/account?code=1#x", kOrigin + "/account"},
           {kOrigin + "/a#frag?not-a-query", kOrigin + "/a"},
           {kOrigin + "/a?q=1?r=2", kOrigin + "/a"},
           {kOrigin + "/plain/path", kOrigin + "/plain/path"},
           {kOrigin, kOrigin},
           {"?only", ""},
       }) {
    EXPECT_EQ(vm::address_for_log(c.address), c.logged) << c.address;
  }
}

TEST(PcName, IsComputerNameWhenItIsValidTextElseThisPc) {
  struct Case {
    std::string value;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"DESK-7", "DESK-7"},
           {"", ""},
           {"Büro-PC", "Büro-PC"},
           {"bad\xff", "this PC"},
       }) {
    // The variable is set only for this loop pass. An empty value stays an empty name, and only
    // bytes that are not valid text fall back to "this PC".
    vm::test::ScopedEnvVar var("COMPUTERNAME", c.value);
    EXPECT_EQ(vm::pc_name(), c.name) << c.value;
  }
}

// The start-up steps before the window: the folder move and the first log lines.
class StartupTest : public ::testing::Test {
 protected:
  // begin_startup records the migration switches, so they are cleared before and after each test
  // to keep one test's arguments out of the next.
  void SetUp() override { vm::reset_handoff_state_for_tests(); }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the log is closed while the temporary
    // folder holding its file still exists.
    vm::log::sink().close();
    vm::reset_handoff_state_for_tests();
  }

  // The log's lines with the leading seconds checked and removed.
  std::vector<std::string> log_messages() const {
    return vm::test::log_messages(env.folders().log_file());
  }

  // tmp is declared before env so that its path exists when env is built from it.
  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env{tmp.path()};
};

const std::string kMarkerLine =
    "INFO  DRX_LEGACY_MIGRATION_V1: account-confirmed migration available on explicit handoff";
const std::string kStartingLine = "INFO  Velmora Manager 0.2.41 starting";
const std::string kMovedLine =
    "INFO  moved the Manager's folder from Velmora\\RezuZizeved to Velmora\\Manager";

TEST_F(StartupTest, OnlyTheOldFolderExistsItIsMovedAndTheMoveLoggedAfterTheFirstLines) {
  const auto& f = env.folders();
  vm::test::write_file(f.legacy_data_dir() / "settings.json", R"({"reporting":false})");
  // The leading "1" is the seconds field that log_messages strips. This line coming first shows
  // the log continues the moved file instead of starting anew.
  vm::test::write_file(f.legacy_data_dir() / "manager.log", "1 INFO  an earlier line\n");

  vm::begin_startup({"prog"});

  EXPECT_FALSE(fs::exists(f.legacy_data_dir()));
  EXPECT_EQ(vm::test::read_file(f.settings_file()), R"({"reporting":false})");
  // The log continues the moved file.
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"INFO  an earlier line", kMarkerLine,
                                                      kStartingLine, kMovedLine}));
}

TEST_F(StartupTest, WhenBothFoldersExistNothingMovesAndNothingIsSaid) {
  const auto& f = env.folders();
  vm::test::write_file(f.legacy_data_dir() / "old.txt", "old");
  vm::test::write_file(f.data_dir() / "new.txt", "new");

  vm::begin_startup({"prog"});

  EXPECT_EQ(vm::test::read_file(f.legacy_data_dir() / "old.txt"), "old");
  EXPECT_EQ(vm::test::read_file(f.data_dir() / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(f.data_dir() / "old.txt"));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{kMarkerLine, kStartingLine}));
}

TEST_F(StartupTest, WithOnlyTheNewFolderOrNeitherNothingMoves) {
  const auto& f = env.folders();
  vm::test::write_file(f.data_dir() / "new.txt", "new");
  vm::begin_startup({"prog"});
  EXPECT_EQ(vm::test::read_file(f.data_dir() / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(f.legacy_data_dir()));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{kMarkerLine, kStartingLine}));

  // Calling the move directly with only the new folder reports no move. After the common parent is
  // removed, it still reports none and creates nothing.
  EXPECT_FALSE(vm::move_legacy_data_dir().has_value());
  fs::remove_all(f.local_app_data() / "Velmora");
  EXPECT_FALSE(vm::move_legacy_data_dir().has_value());
  EXPECT_FALSE(fs::exists(f.data_dir()));
}

TEST_F(StartupTest, AnOldNameThatIsAFileIsNoFolderToMove) {
  const auto& f = env.folders();
  // Even with a file at the old name, start-up still creates the new data folder.
  vm::test::write_file(f.legacy_data_dir(), "a file");
  vm::begin_startup({"prog"});
  EXPECT_EQ(vm::test::read_file(f.legacy_data_dir()), "a file");
  EXPECT_TRUE(fs::is_directory(f.data_dir()));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{kMarkerLine, kStartingLine}));
}

TEST_F(StartupTest, TheStartHandsItsArgumentsToTheMigrationSwitchReader) {
  // SetUp has reset the switches, so these values come only from this start-up's arguments.
  const std::string nonce(64, 'C');
  vm::begin_startup({"prog", "--legacy-migration", "--migration-nonce", nonce});
  EXPECT_EQ(vm::migration_nonce(), nonce);
  EXPECT_TRUE(vm::legacy_migration_launch());
}

}  // namespace
