/*
 * Tests reading and saving the settings file inside a temporary user environment that the fixture
 * sets up again for each test. Reads go through load_settings and the getters, whose no-argument
 * forms follow the file as it stands at each call. Writes go through save_settings,
 * mark_setup_done, save_close_to_tray and modify_settings. Across the tests, a file that cannot be
 * read in full gives every default, and null counts as absent. The older minimise_to_tray key
 * counts only while close_to_tray is absent and is gone after the first save. Saves produce exact
 * text, private folder modes and an unchanged old file when they fail, and concurrent changes are
 * all kept.
 */
#include "base/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/data_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::test::read_file;
using vm::test::write_file;

// tmp is declared before env, so it is built first and its path exists when env is made from it.
class SettingsTest : public ::testing::Test {
 protected:
  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env{tmp.path()};
  fs::path file() const { return env.folders().settings_file(); }
};

// What the getters and the in-memory record say about one file.
struct Reading {
  // read_back fills every field, so these initializers never reach a test; they are the same
  // defaults that expect_defaults checks.
  bool auto_update = true;
  bool close_to_tray = false;
  bool reporting = true;
  // This is the reverse of the file's setup_done: it is false only when the file says setup_done
  // is true.
  bool setup_pending = true;
  std::map<std::string, std::string> locations;
  std::optional<std::string> install_id;
};

// Loads the record once and checks each getter given that record against the same getter reading
// by itself, so the two paths cannot drift apart. The flags come from the no-argument getters, and
// the locations and install id come from the record.
Reading read_back() {
  const vm::Settings s = vm::load_settings();
  EXPECT_EQ(vm::auto_update_enabled(s), vm::auto_update_enabled());
  EXPECT_EQ(vm::close_to_tray_enabled(s), vm::close_to_tray_enabled());
  EXPECT_EQ(vm::reporting_enabled(s), vm::reporting_enabled());
  EXPECT_EQ(vm::setup_pending(s), vm::setup_pending());
  return {vm::auto_update_enabled(),
          vm::close_to_tray_enabled(),
          vm::reporting_enabled(),
          vm::setup_pending(),
          s.locations,
          s.install_id};
}

void expect_defaults(const Reading& r, const std::string& label) {
  EXPECT_TRUE(r.auto_update) << label;
  EXPECT_FALSE(r.close_to_tray) << label;
  EXPECT_TRUE(r.reporting) << label;
  EXPECT_TRUE(r.setup_pending) << label;
  EXPECT_TRUE(r.locations.empty()) << label;
  EXPECT_EQ(r.install_id, std::nullopt) << label;
}

// The text saved for default settings: two-space indent, an empty locations object, every other
// key written as null, no newline at the end, and no minimise_to_tray key.
const char* const kEmptyText =
    "{\n"
    "  \"locations\": {},\n"
    "  \"auto_update\": null,\n"
    "  \"close_to_tray\": null,\n"
    "  \"reporting\": null,\n"
    "  \"install_id\": null,\n"
    "  \"setup_done\": null\n"
    "}";

TEST_F(SettingsTest, WithoutAFileEverythingHasItsDefault) {
  ASSERT_FALSE(fs::exists(file()));
  expect_defaults(read_back(), "no file");
  EXPECT_EQ(vm::load_settings(), vm::Settings{});
  EXPECT_FALSE(fs::exists(env.folders().data_dir())) << "reading must not create the folder";
}

// The cases cover duplicate keys at the top and inside locations, wrong types, null inside
// locations or for locations itself, trailing text, a second value, a cut-off object, an array at
// the top, and empty or blank text.
TEST_F(SettingsTest, AFileThatCannotBeReadInFullReadsAsDefaults) {
  // Each text also sets values that would show if any part of it were taken.
  const std::vector<std::string> unreadable = {
      R"({"reporting":false,"reporting":false})",
      R"({"locations":{"xp12":"/a","xp12":"/b"},"reporting":false})",
      R"({"auto_update":"yes","reporting":false,"setup_done":true})",
      R"({"reporting":0})",
      R"({"install_id":5,"reporting":false})",
      R"({"locations":{"xp12":null},"reporting":false})",
      R"({"locations":{"xp12":5},"reporting":false})",
      R"({"locations":null,"reporting":false})",
      R"({"locations":["/a"],"reporting":false})",
      R"({"reporting":false} x)",
      R"({"reporting":false}{})",
      R"({"reporting":false)",
      R"([{"reporting":false}])",
      "",
      "   ",
  };
  // Each case overwrites the same file, so no case depends on an earlier one.
  for (const std::string& text : unreadable) {
    write_file(file(), text);
    expect_defaults(read_back(), text);
  }
}

// Null counts as absent for these keys only; "locations": null is among the unreadable cases
// above.
TEST_F(SettingsTest, NullCountsAsAbsentForTheSixPlainKeys) {
  write_file(file(),
             R"({"auto_update":null,"close_to_tray":null,"reporting":null,"install_id":null,)"
             R"("setup_done":null,"minimise_to_tray":null,"locations":{"xp12":"/x"}})");
  const Reading r = read_back();
  // Readable: the location is there, everything else has its default.
  EXPECT_EQ(r.locations, (std::map<std::string, std::string>{{"xp12", "/x"}}));
  EXPECT_TRUE(r.auto_update);
  EXPECT_FALSE(r.close_to_tray);
  EXPECT_TRUE(r.reporting);
  EXPECT_TRUE(r.setup_pending);
}

// The raw JSON "D:\\Sims" decodes to D:\Sims, which is what the C++ literal "D:\\Sims\\Community"
// spells.
TEST_F(SettingsTest, ReadsEveryValueOfAFullFile) {
  write_file(file(), R"({
    "locations": {"msfs2020": "D:\\Sims\\Community", "xp12": "/x/Custom Scenery"},
    "auto_update": false, "close_to_tray": true, "reporting": false,
    "install_id": "4f1c", "setup_done": true })");
  const Reading r = read_back();
  EXPECT_FALSE(r.auto_update);
  EXPECT_TRUE(r.close_to_tray);
  EXPECT_FALSE(r.reporting);
  EXPECT_FALSE(r.setup_pending);
  EXPECT_EQ(r.locations, (std::map<std::string, std::string>{{"msfs2020", "D:\\Sims\\Community"},
                                                             {"xp12", "/x/Custom Scenery"}}));
  EXPECT_EQ(r.install_id, "4f1c");
}

// setup_done false leaves setup pending; only an explicit true ends it.
TEST_F(SettingsTest, GettersAreFalseOnlyForAnExplicitFalse) {
  struct Case {
    const char* text;
    bool auto_update, reporting, setup_pending;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"auto_update":true,"reporting":true,"setup_done":false})", true, true, true},
           {R"({"auto_update":false})", false, true, true},
           {R"({"reporting":false})", true, false, true},
           {R"({"setup_done":true})", true, true, false},
       }) {
    write_file(file(), c.text);
    const Reading r = read_back();
    EXPECT_EQ(r.auto_update, c.auto_update) << c.text;
    EXPECT_EQ(r.reporting, c.reporting) << c.text;
    EXPECT_EQ(r.setup_pending, c.setup_pending) << c.text;
  }
}

// In the last case the string "yes" makes the whole file unreadable, so the explicit close_to_tray
// true is lost and the default false comes back.
TEST_F(SettingsTest, TheEarlierTrayKeyCountsOnlyWhileCloseToTrayIsAbsent) {
  struct Case {
    const char* text;
    bool close_to_tray;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"minimise_to_tray":true})", true},
           {R"({"close_to_tray":null,"minimise_to_tray":true})", true},
           {R"({"minimise_to_tray":false})", false},
           {R"({"close_to_tray":false,"minimise_to_tray":true})", false},
           {R"({"close_to_tray":true,"minimise_to_tray":false})", true},
           {R"({"minimise_to_tray":"yes","close_to_tray":true})", false},  // unreadable
       }) {
    write_file(file(), c.text);
    EXPECT_EQ(vm::close_to_tray_enabled(), c.close_to_tray) << c.text;
  }
}

// Saving rewrites the file from the loaded record: the old tray value comes out as close_to_tray,
// the unknown "theme" is not written, and reporting false is kept.
TEST_F(SettingsTest, TheFirstSaveMovesTheEarlierTrayKeyAndDropsUnknownKeys) {
  write_file(file(), R"({"minimise_to_tray":true,"theme":{"dark":[1,2]},"reporting":false})");
  ASSERT_TRUE(vm::close_to_tray_enabled());
  ASSERT_FALSE(vm::reporting_enabled()) << "an unknown key must not spoil the file";

  ASSERT_TRUE(vm::mark_setup_done());
  const std::string text = read_file(file());
  EXPECT_EQ(text.find("minimise_to_tray"), std::string::npos) << text;
  EXPECT_EQ(text.find("theme"), std::string::npos) << text;
  // The user's tray choice survives the save under its current name.
  EXPECT_NE(text.find("\"close_to_tray\": true"), std::string::npos) << text;
  EXPECT_TRUE(vm::close_to_tray_enabled());
  EXPECT_FALSE(vm::reporting_enabled());
  EXPECT_FALSE(vm::setup_pending());
}

TEST_F(SettingsTest, AnExplicitTrayChoiceWinsOverTheEarlierKeyOnSave) {
  write_file(file(), R"({"close_to_tray":false,"minimise_to_tray":true})");
  ASSERT_TRUE(vm::mark_setup_done());
  EXPECT_NE(read_file(file()).find("\"close_to_tray\": false"), std::string::npos);
  EXPECT_FALSE(vm::close_to_tray_enabled());
}

TEST_F(SettingsTest, WritesTheExactTextForEmptySettings) {
  ASSERT_TRUE(vm::save_settings(vm::Settings{}));
  EXPECT_EQ(read_file(file()), kEmptyText);
  EXPECT_EQ(vm::settings_text(vm::Settings{}), kEmptyText);
}

// Keys come out ordered by unsigned byte: Z (0x5a) before m (0x6d) before x (0x78) before the lead
// byte 0xc3 of "é".
TEST_F(SettingsTest, WritesTheExactTextWithLocationsInByteOrder) {
  vm::Settings s;
  // Inserted out of order; byte order puts upper case before lower case and "é" last.
  s.locations["xp12"] = "/home/u/X-Plane 12/Custom Scenery";
  s.locations["\xc3\xa9t\xc3\xa9"] = "/e";
  s.locations["msfs2020"] = "D:\\Sims\\Community";
  s.locations["Zulu"] = "/z";
  s.auto_update = false;
  s.close_to_tray = true;
  s.reporting = true;
  s.install_id = "8c2d6a1e-0b7f-4c3a-9d55-1f2e3a4b5c6d";
  s.setup_done = false;
  // Set, yet absent from the expected text; it is reset before the record is compared with what
  // loads back.
  s.minimise_to_tray = true;
  ASSERT_TRUE(vm::save_settings(s));
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"locations\": {\n"
            "    \"Zulu\": \"/z\",\n"
            "    \"msfs2020\": \"D:\\\\Sims\\\\Community\",\n"
            "    \"xp12\": \"/home/u/X-Plane 12/Custom Scenery\",\n"
            "    \"\xc3\xa9t\xc3\xa9\": \"/e\"\n"
            "  },\n"
            "  \"auto_update\": false,\n"
            "  \"close_to_tray\": true,\n"
            "  \"reporting\": true,\n"
            "  \"install_id\": \"8c2d6a1e-0b7f-4c3a-9d55-1f2e3a4b5c6d\",\n"
            "  \"setup_done\": false\n"
            "}");
  // And it reads back as written (the earlier tray key is gone).
  s.minimise_to_tray.reset();
  EXPECT_EQ(vm::load_settings(), s);
}

// The file reads as defaults because of "yes", so its reporting value and location are lost and
// only setup_done true is written.
TEST_F(SettingsTest, MarkingSetupDoneOverAnUnreadableFileKeepsOnlyThatValue) {
  write_file(file(), R"({"auto_update":"yes","reporting":false,"locations":{"xp12":"/x"}})");
  ASSERT_TRUE(vm::mark_setup_done());
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"locations\": {},\n"
            "  \"auto_update\": null,\n"
            "  \"close_to_tray\": null,\n"
            "  \"reporting\": null,\n"
            "  \"install_id\": null,\n"
            "  \"setup_done\": true\n"
            "}");
}

// The Velmora folder is absent at the start, so the save creates it and data_dir, both with mode
// 0700. The file gets 0600, and no .tmp sibling is left behind.
TEST_F(SettingsTest, ASaveCreatesTheMissingDataFolderPrivately) {
  ASSERT_FALSE(fs::exists(env.folders().local_app_data() / "Velmora"));
  ASSERT_TRUE(vm::save_close_to_tray(true));
  EXPECT_TRUE(vm::close_to_tray_enabled());
  EXPECT_EQ(vm::test::mode_of(env.folders().local_app_data() / "Velmora"), 0700u);
  EXPECT_EQ(vm::test::mode_of(env.folders().data_dir()), 0700u);
  EXPECT_EQ(vm::test::mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

// The save writes the .tmp sibling first, so blocking that path makes both saves fail with a
// message before the old file changes.
TEST_F(SettingsTest, AFailedSaveLeavesTheOldFileAsItWas) {
  const std::string old_text = R"({"reporting":false,"install_id":"keep-me"})";
  write_file(file(), old_text);
  // The temporary sibling cannot be written when a folder stands in its place.
  fs::create_directories(file().string() + ".tmp");

  auto saved = vm::save_close_to_tray(true);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(read_file(file()), old_text);
  EXPECT_FALSE(vm::close_to_tray_enabled());

  auto marked = vm::mark_setup_done();
  ASSERT_FALSE(marked);
  EXPECT_EQ(read_file(file()), old_text);
}

// The message is the system's own error text; "Not a directory" is what a path under a regular
// file gives.
TEST_F(SettingsTest, ASaveFailsWithTheSystemsTextWhenTheDataFolderIsAFile) {
  write_file(env.folders().data_dir(), "not a folder");
  auto saved = vm::save_settings(vm::Settings{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();
  EXPECT_EQ(read_file(env.folders().data_dir()), "not a folder");
  // Reading still works and gives the defaults.
  expect_defaults(read_back(), "data folder is a file");
}

// Each of the 24 threads changes only its own location five times, while two more threads change
// the tray flag, setup_done and install_id. Any lost read-modify-write would show as a missing key
// or a round older than the last.
TEST_F(SettingsTest, ConcurrentChangesOfDifferentKeysAreAllKept) {
  constexpr int kThreads = 24;
  constexpr int kRounds = 5;
  // The count is 24 + 2 = 26, one for each thread, so all of them start together.
  std::latch start(kThreads + 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        auto changed = vm::modify_settings([&](vm::Settings& s) {
          s.locations["sim" + std::to_string(t)] = "/round" + std::to_string(r);
        });
        EXPECT_TRUE(changed);
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // The rounds run r = 0..4, and the last, r = 4, is even, so the tray flag must end true, as
    // checked below.
    for (int r = 0; r < kRounds; ++r) EXPECT_TRUE(vm::save_close_to_tray(r % 2 == 0));
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    EXPECT_TRUE(vm::mark_setup_done());
    EXPECT_TRUE(vm::modify_settings([](vm::Settings& s) { s.install_id = "id-1"; }));
  });
  for (auto& th : threads) th.join();

  const vm::Settings s = vm::load_settings();
  ASSERT_EQ(s.locations.size(), static_cast<std::size_t>(kThreads)) << read_file(file());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(s.locations.at("sim" + std::to_string(t)), "/round" + std::to_string(kRounds - 1));
  }
  EXPECT_EQ(s.close_to_tray, true);
  EXPECT_EQ(s.setup_done, true);
  EXPECT_EQ(s.install_id, "id-1");
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST(DataFolder, LiesUnderLocalAppDataOrTheUsersDataFolder) {
  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env(tmp.path());
  // The settings file and the log both sit in data_dir, which is Velmora/Manager under
  // LOCALAPPDATA; the legacy folder is a sibling under Velmora.
  EXPECT_EQ(vm::data_dir(), env.folders().local_app_data() / "Velmora" / "Manager");
  EXPECT_EQ(vm::settings_path(), vm::data_dir() / "settings.json");
  EXPECT_EQ(vm::log_file_path(), vm::data_dir() / "manager.log");
  EXPECT_EQ(vm::legacy_data_dir(), env.folders().local_app_data() / "Velmora" / "RezuZizeved");
  {
    // Without LOCALAPPDATA the Linux layer uses the XDG data folder, never the shared /tmp.
    vm::test::ScopedEnvVar unset("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(vm::data_dir(), env.folders().data_home() / "Velmora" / "Manager");
  }
}

}  // namespace
