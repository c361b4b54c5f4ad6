// The simulator-folder commands through the real harness: detection from the simulators' files
// in the test's folders, the scripted folder picker, "settings.json" and the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/harness_client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;

const std::string kNotXPlane =
    "choose the X-Plane 12 folder itself, containing the X-Plane application";
const std::string kNotCommunity =
    "choose the simulator's Community folder (it is under the packages folder MSFS installs to)";

// Before each test, SetUp lays out two simulators, so that detection finds X-Plane 12 and MSFS
// 2020 but nothing for MSFS 2024.
class HarnessInstallLocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // X-Plane 12 as its installer leaves it: its folder named in x-plane_install_12.txt.
    xplane = folder("sims/X-Plane 12");
    fs::create_directories(xplane / "Resources" / "plugins");
    // The file starts with a blank CRLF line, and the folder ends in a backslash. Detection is
    // still expected to report `xplane` itself, so the harness has to skip the blank line and drop
    // the trailing separator.
    vm::test::write_file(folders.local_app_data() / "x-plane_install_12.txt",
                         "\r\n" + xplane.string() + "\\\r\n");
    // MSFS 2020 with its packages folder named in the roaming UserCfg.opt.
    packages = folder("sims/MSFS Packages");
    fs::create_directories(packages / "Community");
    // The quoted InstalledPackagesPath is the packages folder. Detection reports its "Community"
    // subfolder, not the packages folder itself.
    vm::test::write_file(roaming() / "Microsoft Flight Simulator" / "UserCfg.opt",
                         "Version 1\r\nInstalledPackagesPath \"" + packages.string() + "\"\r\n");
  }

  // Each pick becomes a "--pick-folder" pair, in order, and the harness answers one dialog per
  // pick. An empty string stands for a dismissed dialog. Once the picks run out, every further
  // dialog is dismissed.
  HarnessOptions options(std::vector<std::string> picks = {}) const {
    HarnessOptions o;
    o.env = folders.env();
    // UserCfg.opt is written under `roaming()`, so APPDATA must point there, or MSFS 2020 would
    // not be detected.
    o.env.emplace_back("APPDATA", roaming().string());
    for (const std::string& p : picks) {
      o.harness_args.push_back("--pick-folder");
      o.harness_args.push_back(p);
    }
    return o;
  }

  fs::path roaming() const { return tmp / "roaming"; }
  // The folder is created on disk before its path is returned, so both detection and the picker's
  // marker checks see a real directory.
  fs::path folder(const std::string& rel) const {
    fs::create_directories(tmp / rel);
    return tmp / rel;
  }

  // A `std::nullopt` folder becomes JSON null, which is how a simulator with source "none" is
  // reported.
  static Json location(const std::string& sim, const std::string& label,
                       const std::optional<fs::path>& folder, const std::string& source) {
    return Json{{"sim", sim},
                {"label", label},
                {"folder", folder ? Json(folder->string()) : Json(nullptr)},
                {"source", source}};
  }
  // A missing "ok": false is recorded as a failure, but the error is still returned so the test
  // can go on. Channel-level argument errors arrive as a plain string, which is why some checks
  // compare the result to a string rather than a kind/message object.
  static Json error_of(const Json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer.contains("error") ? answer["error"] : Json();
  }
  // These are the harness's "folder_picker" lines, one per dialog it opened, in order. Each holds
  // the dialog's title and start folder.
  std::vector<Json> picker_lines(const HarnessClient& h) const {
    std::vector<Json> out;
    for (const Json& line : h.lines()) {
      if (line.is_object() && line.contains("folder_picker")) out.push_back(line["folder_picker"]);
    }
    return out;
  }
  // The log's messages after the start-up lines.
  std::vector<std::string> later_log_messages() const {
    std::vector<std::string> out;
    for (const std::string& line : vm::test::read_lines(folders.log_file())) {
      std::smatch m;
      // A log line is: digits, a space, the level padded to five characters, a space, then the
      // message. Only messages containing "install folder" are kept, which drops the start-up
      // lines.
      if (std::regex_match(line, m, std::regex("[0-9]+ (INFO |WARN |ERROR) (.*)")) &&
          m[2].str().find("install folder") != std::string::npos) {
        // The padded level keeps its trailing space, so "INFO " + " " + message gives the two
        // spaces in "INFO  install folder …".
        out.push_back(m[1].str() + " " + m[2].str());
      }
    }
    return out;
  }
  Json settings_locations() const {
    return Json::parse(vm::test::read_file(folders.settings_file()))["locations"];
  }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp / "user"};
  // Both paths are set in SetUp: the detected X-Plane 12 folder, and the MSFS packages folder that
  // holds "Community".
  fs::path xplane;
  fs::path packages;
};

TEST_F(HarnessInstallLocationsTest, InstallLocationsListsTheThreeSimulatorsAsFound) {
  HarnessClient h(options());
  const Json expected = Json::array({
      location("msfs2024", "MSFS 2024", std::nullopt, "none"),
      location("msfs2020", "MSFS 2020", packages / "Community", "detected"),
      location("xp12", "X-Plane 12", xplane, "detected"),
  });
  EXPECT_EQ(h.call_ok("install_locations").dump(), expected.dump());
  // An unexpected extra argument is ignored, and the answer is the same.
  EXPECT_EQ(h.call_ok("install_locations", {{"ignored", true}}).dump(), expected.dump());
  EXPECT_EQ(h.close_input_and_wait(), 0);
  EXPECT_FALSE(fs::exists(folders.settings_file()));  // looking writes nothing
}

// The four picks are consumed in order: `beta` is accepted, `not_xplane` is refused, "" is a
// dismissal, and `msfs_root` goes to the msfs2020 pick. The unknown-simulator calls in between
// open no dialog, so they take no pick.
TEST_F(HarnessInstallLocationsTest, PickingSavesACheckedFolderAndClearingForgetsIt) {
  const fs::path beta = folder("sims/X-Plane 12 Beta");
  fs::create_directories(beta / "Custom Scenery");
  const fs::path not_xplane = folder("sims/Downloads");
  const fs::path msfs_root = folder("sims/MSFS");
  fs::create_directories(msfs_root / "Community");
  fs::create_directories(msfs_root / "Community2024");
  HarnessClient h(options({beta.string(), not_xplane.string(), "", msfs_root.string()}));

  // 1. A folder with an X-Plane marker is saved; the dialog started at the detected folder.
  EXPECT_EQ(h.call_ok("pick_install_location", {{"sim", "xp12"}}).dump(),
            location("xp12", "X-Plane 12", beta, "saved").dump());
  EXPECT_EQ(settings_locations().dump(), Json({{"xp12", beta.string()}}).dump());
  // This snapshot shows that the refusal and the dismissal that follow rewrite nothing.
  const std::string saved_settings = vm::test::read_file(folders.settings_file());

  // 2. A folder without one is refused and nothing changes.
  EXPECT_EQ(error_of(h.call("pick_install_location", {{"sim", "xp12"}})).dump(),
            Json({{"kind", "invalid"}, {"message", kNotXPlane}}).dump());
  // 3. Dismissed: the current location, nothing written.
  EXPECT_EQ(h.call_ok("pick_install_location", {{"sim", "xp12"}}).dump(),
            location("xp12", "X-Plane 12", beta, "saved").dump());
  EXPECT_EQ(vm::test::read_file(folders.settings_file()), saved_settings);

  // Unknown simulators are refused before any dialog opens.
  EXPECT_EQ(error_of(h.call("pick_install_location", {{"sim", "p3d"}})).dump(),
            Json({{"kind", "invalid"}, {"message", "unknown simulator"}}).dump());
  // Simulator ids are matched exactly, so "XP12" is unknown.
  EXPECT_EQ(error_of(h.call("pick_install_location", {{"sim", "XP12"}})).dump(),
            Json({{"kind", "invalid"}, {"message", "unknown simulator"}}).dump());

  // 4. A packages folder of MSFS: its "Community2024" is taken, for 2020 as well.
  EXPECT_EQ(h.call_ok("pick_install_location", {{"sim", "msfs2020"}}).dump(),
            location("msfs2020", "MSFS 2020", msfs_root / "Community2024", "saved").dump());

  // The script is used up: every further dialog is dismissed.
  EXPECT_EQ(h.call_ok("pick_install_location", {{"sim", "msfs2024"}}).dump(),
            location("msfs2024", "MSFS 2024", std::nullopt, "none").dump());

  // Each dialog starts at the simulator's current location. For xp12, that is the detected folder
  // first, then the saved `beta`. MSFS 2024 has no location, so its dialog's start is null. The
  // two unknown-simulator calls add no entries, leaving five dialogs.
  const std::vector<Json> dialogs = picker_lines(h);
  const std::string xp_title = "Choose the X-Plane 12 folder the Manager installs into";
  EXPECT_EQ(Json(dialogs).dump(),
            Json::array({
                            {{"title", xp_title}, {"start", xplane.string()}},
                            {{"title", xp_title}, {"start", beta.string()}},
                            {{"title", xp_title}, {"start", beta.string()}},
                            {{"title", "Choose the MSFS 2020 folder the Manager installs into"},
                             {"start", (packages / "Community").string()}},
                            {{"title", "Choose the MSFS 2024 folder the Manager installs into"},
                             {"start", nullptr}},
                        })
                .dump());

  // Clearing goes back to what is detected, and to "none" for an id without detection.
  EXPECT_EQ(h.call_ok("clear_install_location", {{"sim", "xp12"}}).dump(),
            location("xp12", "X-Plane 12", xplane, "detected").dump());
  // Clearing xp12 removes only its key and leaves the msfs2020 entry in place.
  EXPECT_EQ(settings_locations().dump(),
            Json({{"msfs2020", (msfs_root / "Community2024").string()}}).dump());
  EXPECT_EQ(h.call_ok("clear_install_location", {{"sim", "msfs2020"}}).dump(),
            location("msfs2020", "MSFS 2020", packages / "Community", "detected").dump());
  // With every location cleared, settings.json still exists, with an empty "locations" object.
  EXPECT_EQ(settings_locations().dump(), "{}");

  // Any id may be cleared; the file is written all the same.
  fs::remove(folders.settings_file());
  // Clear accepts ids it cannot detect. "p3d" gets the label "Prepar3D"; any other unknown id gets
  // "this simulator". The deleted settings file is written again.
  EXPECT_EQ(h.call_ok("clear_install_location", {{"sim", "p3d"}}).dump(),
            location("p3d", "Prepar3D", std::nullopt, "none").dump());
  EXPECT_EQ(h.call_ok("clear_install_location", {{"sim", "nothing"}}).dump(),
            location("nothing", "this simulator", std::nullopt, "none").dump());
  EXPECT_TRUE(fs::exists(folders.settings_file()));

  // Arguments are checked by the channel first.
  EXPECT_EQ(error_of(h.call("pick_install_location")),
            "invalid args `sim` for command `pick_install_location`: command "
            "pick_install_location missing required key sim");
  EXPECT_EQ(error_of(h.call("clear_install_location", {{"sim", nullptr}})),
            "invalid args `sim` for command `clear_install_location`: invalid type: null, "
            "expected a string");

  ASSERT_EQ(h.close_input_and_wait(), 0);
  // The log is read after the harness has exited. Only the two saves appear: the refusal, the
  // dismissal and the clears add no "install folder" line.
  EXPECT_EQ(later_log_messages(),
            (std::vector<std::string>{
                "INFO  install folder for xp12: " + beta.string(),
                "INFO  install folder for msfs2020: " + (msfs_root / "Community2024").string(),
            }));
}

// A directory at the settings file's ".tmp" path makes both the pick and the clear fail with kind
// "io". The OS's "Is a directory" text is carried in the message.
TEST_F(HarnessInstallLocationsTest, AFailedSettingsWriteIsAnIoErrorAndChangesNothing) {
  const fs::path beta = folder("sims/XP Beta");
  fs::create_directories(beta / "Custom Scenery");
  vm::test::write_file(folders.settings_file(), R"({"locations":{"msfs2024":"/kept"}})");
  fs::create_directories(folders.settings_file().string() + ".tmp");  // cannot be written

  HarnessClient h(options({beta.string()}));
  const Json error = error_of(h.call("pick_install_location", {{"sim", "xp12"}}));
  EXPECT_EQ(error["kind"], "io") << error.dump();
  EXPECT_NE(error["message"].get<std::string>().find("Is a directory"), std::string::npos)
      << error.dump();
  const Json cleared = error_of(h.call("clear_install_location", {{"sim", "msfs2024"}}));
  EXPECT_EQ(cleared["kind"], "io") << cleared.dump();
  ASSERT_EQ(h.close_input_and_wait(), 0);

  // After both failures, the existing settings keep their exact bytes and the log records no saved
  // folder.
  EXPECT_EQ(vm::test::read_file(folders.settings_file()), R"({"locations":{"msfs2024":"/kept"}})");
  EXPECT_TRUE(later_log_messages().empty());
}

}  // namespace
