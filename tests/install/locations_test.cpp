// Simulator folders: saved against detected, the target of a zip product, and the checks of a
// folder chosen in the dialog.
#include "install/locations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "platform/folder_picker.hpp"
#include "shop/product.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::install::FolderSource;
using vm::install::ResolvedFolder;

// The user environment lives at tmp/user, so the settings and the detection file are written
// there, while the simulator folders are created elsewhere under tmp.
class SimLocationsTest : public ::testing::Test {
 protected:
  // Creates the folder and its parents if they are missing, and returns the full path.
  fs::path folder(const fs::path& rel) {
    fs::create_directories(tmp / rel);
    return tmp / rel;
  }
  // An X-Plane 12 folder found through "x-plane_install_12.txt".
  fs::path detected_xplane() {
    // The "Custom Scenery" subfolder is created and its parent is returned, so the detected folder
    // already holds that subfolder; the detection file ends in "\r\n", which the lookup has to
    // strip.
    const fs::path xp = folder("sims/X-Plane 12/Custom Scenery").parent_path();
    vm::test::write_file(env.folders().local_app_data() / "x-plane_install_12.txt",
                         xp.string() + "\r\n");
    return xp;
  }
  void save_location(const std::string& sim, const std::string& text) {
    // Writes the raw text into the settings with no check, so the test can also save values that
    // name nothing.
    ASSERT_TRUE(vm::modify_settings([&](vm::Settings& s) { s.locations[sim] = text; }));
  }

  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env{tmp / "user"};
};

TEST_F(SimLocationsTest, SavedBeatsDetectedWhileItIsAFolder) {
  // Nothing is saved and nothing is detected: there is no folder, and the source is "none".
  EXPECT_FALSE(vm::install::resolve_sim_folder("xp12"));
  EXPECT_EQ(vm::install::install_location_of("xp12"),
            (vm::install::SimLocation{"xp12", "X-Plane 12", std::nullopt, "none"}));

  const fs::path xp = detected_xplane();
  // Once the detection file exists, the folder it names resolves with the source Detected.
  EXPECT_EQ(vm::install::resolve_sim_folder("xp12"), (ResolvedFolder{xp, FolderSource::Detected}));

  const fs::path chosen = folder("chosen");  // any folder; the dialog checks it, not the lookup
  save_location("xp12", chosen.string());
  EXPECT_EQ(vm::install::resolve_sim_folder("xp12"), (ResolvedFolder{chosen, FolderSource::Saved}));
  // `install_location_of` converts to JSON with the keys in the order sim, label, folder, source.
  vm::json::Json j = vm::install::install_location_of("xp12");
  EXPECT_EQ(j.dump(), (vm::json::Json{{"sim", "xp12"},
                                      {"label", "X-Plane 12"},
                                      {"folder", chosen.string()},
                                      {"source", "saved"}})
                          .dump());

  // A deleted saved folder falls back to detection and stays in the settings.
  fs::remove(chosen);
  // After the saved folder is removed, detection wins again.
  EXPECT_EQ(vm::install::resolve_sim_folder("xp12"), (ResolvedFolder{xp, FolderSource::Detected}));
  // The stale value is not erased from the settings.
  EXPECT_EQ(vm::load_settings().locations.at("xp12"), chosen.string());

  // A Windows path saved on another system names nothing here.
  save_location("xp12", "D:\\X-Plane 12");
  // A drive-letter path is not an existing folder here, so detection is used.
  EXPECT_EQ(vm::install::resolve_sim_folder("xp12"), (ResolvedFolder{xp, FolderSource::Detected}));

  // Ids outside the three are never resolved, saved or not.
  save_location("p3d", folder("p3d").string());
  // The saved folder for "p3d" exists, but the id is not one of the three the lookup handles; a
  // label is still given for it.
  EXPECT_FALSE(vm::install::resolve_sim_folder("p3d"));
  EXPECT_EQ(vm::install::install_location_of("p3d"),
            (vm::install::SimLocation{"p3d", "Prepar3D", std::nullopt, "none"}));
}

TEST_F(SimLocationsTest, InstallLocationsListsTheThreeInOrder) {
  const fs::path xp = detected_xplane();
  const fs::path community = folder("msfs/Community");
  save_location("msfs2020", community.string());
  // The order is msfs2024, msfs2020, xp12, whatever the settings hold; a simulator with no folder
  // gets null and the source "none".
  const vm::json::Json expected = vm::json::Json::array({
      {{"sim", "msfs2024"}, {"label", "MSFS 2024"}, {"folder", nullptr}, {"source", "none"}},
      {{"sim", "msfs2020"},
       {"label", "MSFS 2020"},
       {"folder", community.string()},
       {"source", "saved"}},
      {{"sim", "xp12"}, {"label", "X-Plane 12"}, {"folder", xp.string()}, {"source", "detected"}},
  });
  EXPECT_EQ(vm::install::install_locations_job().dump(), expected.dump());
}

TEST_F(SimLocationsTest, InstallTargetByKind) {
  const fs::path x = "/sims/X-Plane 12";
  struct Case {
    std::string sim;
    std::string kind;
    fs::path folder;
    std::string what;
  };
  // Kinds are matched with case: "Scenery" is not "scenery", so it, "weather" and the empty kind
  // fall back to the root folder. For the two msfs ids the target is the given folder itself,
  // whatever the kind.
  for (const Case& c : std::vector<Case>{
           {"xp12", "scenery", x / "Custom Scenery", "Custom Scenery"},
           {"xp12", "utility", x / "Resources" / "plugins", "Resources\\plugins"},
           {"xp12", "plugin", x / "Resources" / "plugins", "Resources\\plugins"},
           {"xp12", "livery", x / "Aircraft", "the Aircraft folder"},
           {"xp12", "aircraft", x / "Aircraft", "the Aircraft folder"},
           {"xp12", "Scenery", x, "the X-Plane folder"},
           {"xp12", "weather", x, "the X-Plane folder"},
           {"xp12", "", x, "the X-Plane folder"},
           {"msfs2024", "scenery", x, "the Community folder"},
           {"msfs2020", "aircraft", x, "the Community folder"},
       }) {
    // `install_target_in` only joins paths: "/sims/X-Plane 12" need not exist.
    EXPECT_EQ(vm::install::install_target_in(c.sim, c.kind, x),
              (vm::install::InstallTarget{c.folder, c.what}))
        << c.sim << " " << c.kind;
  }
}

TEST_F(SimLocationsTest, ResolveInstallTargetChecksProductSimulatorAndFolder) {
  vm::shop::Product product;
  product.title = "Kestrel Bay Airports";
  product.kind = "scenery";
  product.sims = {"xp12", "msfs2024", "p3d"};

  // Returns the refusal text, or an empty string if a target was resolved.
  auto refused = [&](const std::string& sim) {
    auto target = vm::install::resolve_install_target(product, sim);
    EXPECT_FALSE(target) << sim;
    return target ? std::string() : target.error();
  };
  // The product is checked first: msfs2020 is a known id, but it is not in the product's list of
  // simulators.
  EXPECT_EQ(refused("msfs2020"), "Kestrel Bay Airports is not sold for MSFS 2020");
  // Ids are compared with case, so "XP12" is not "xp12"; an id that is not known gets the generic
  // wording.
  EXPECT_EQ(refused("XP12"), "Kestrel Bay Airports is not sold for this simulator");
  // p3d is in the product's list, but it fails the next check, which is whether the simulator is
  // supported at all.
  EXPECT_EQ(refused("p3d"),
            "the Manager cannot install for Prepar3D yet; download it from your library on the "
            "shop");
  // xp12 passes both checks and is refused only because no folder is known.
  EXPECT_EQ(refused("xp12"),
            "no X-Plane 12 folder is known on this PC; choose one under Settings, Simulator "
            "folders");

  const fs::path xp = detected_xplane();
  // With the folder detected, a scenery product goes into "Custom Scenery".
  EXPECT_EQ(vm::install::resolve_install_target(product, "xp12"),
            (vm::install::InstallTarget{xp / "Custom Scenery", "Custom Scenery"}));
  // The aircraft folder was never created here; resolving a target does not create folders.
  EXPECT_FALSE(fs::exists(xp / "Aircraft"));  // nothing is created
}

TEST_F(SimLocationsTest, ChosenFolderChecks) {
  // "XP" contains Resources/plugins and is accepted, while "NotXP" is empty and is refused.
  const fs::path xp = folder("XP/Resources/plugins").parent_path().parent_path();
  const fs::path not_xp = folder("NotXP");
  const fs::path msfs = folder("MSFS");
  folder("MSFS/Community");
  folder("MSFS/Community2024");
  const fs::path only_community = folder("Only");
  folder("Only/Community");
  const fs::path community_old = folder("MSFS/community-old");
  // "Communit" is one letter short of a Community name.
  const fs::path short_name = folder("Communit");
  vm::test::write_file(tmp / "file", "x");

  const std::string not_folder = "that is not a folder";
  const std::string not_xplane =
      "choose the X-Plane 12 folder itself, containing the X-Plane application";
  const std::string not_msfs =
      "choose the simulator's Community folder (it is under the packages folder MSFS installs to)";
  struct Case {
    std::string sim;
    fs::path chosen;
    std::optional<fs::path> saved;
    std::string refusal;
  };
  // For msfs ids, a Community-named folder is saved as given; a parent folder is narrowed to
  // "Community" for 2020 and to "Community2024" for 2024, or to "Community" when only that one
  // exists. A trailing slash is kept as it was typed, and a relative path is refused as not a
  // folder.
  for (const Case& c : std::vector<Case>{
           {"xp12", xp, xp, ""},
           {"xp12", not_xp, std::nullopt, not_xplane},
           {"xp12", tmp / "missing", std::nullopt, not_folder},
           {"xp12", tmp / "file", std::nullopt, not_folder},
           {"msfs2020", "relative/MSFS", std::nullopt, not_folder},
           {"msfs2020", msfs / "Community", msfs / "Community", ""},
           {"msfs2020", msfs, msfs / "Community2024", ""},
           {"msfs2024", msfs, msfs / "Community2024", ""},
           {"msfs2024", only_community, only_community / "Community", ""},
           {"msfs2024", community_old, community_old, ""},
           {"msfs2024", fs::path(community_old.string() + "/"),
            fs::path(community_old.string() + "/"), ""},
           {"msfs2020", short_name, std::nullopt, not_msfs},
           {"msfs2020", not_xp, std::nullopt, not_msfs},
       }) {
    auto checked = vm::install::check_picked_folder(c.sim, c.chosen);
    if (c.saved) {
      // If a folder is refused unexpectedly, the refusal text is printed.
      ASSERT_TRUE(checked) << c.sim << " " << c.chosen << ": " << checked.error();
      EXPECT_EQ(*checked, *c.saved) << c.sim << " " << c.chosen;
    } else {
      ASSERT_FALSE(checked) << c.sim << " " << c.chosen;
      EXPECT_EQ(checked.error(), c.refusal) << c.sim << " " << c.chosen;
    }
  }

  struct Name {
    std::string name;
    bool community;
  };
  // A name counts as a Community folder when it begins with "community" in any letter case;
  // "MyCommunity", "Communit" and the empty name do not.
  for (const Name& n : std::vector<Name>{{"Community", true},
                                         {"COMMUNITY2024", true},
                                         {"community-old", true},
                                         {"Communit", false},
                                         {"MyCommunity", false},
                                         {"", false}}) {
    EXPECT_EQ(vm::install::is_community_folder_name(n.name), n.community) << n.name;
  }
}

TEST_F(SimLocationsTest, TheDialogStartsAtTheCurrentFolderAndItsAnswerIsChecked) {
  const fs::path xp = detected_xplane();
  const fs::path other = folder("other");
  // The scripted answers are used in order: the detected folder, a dismissal, the "other" folder,
  // and then a failure.
  vm::platform::ScriptedFolderPicker picker(
      {std::optional<fs::path>(xp), std::optional<fs::path>(), std::optional<fs::path>(other),
       vm::platform::ScriptedFolderPicker::Failure{"no display"}});

  auto picked = vm::install::pick_sim_folder_job(picker, "xp12");
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, std::optional<fs::path>(xp));
  // A dismissed dialog is a success with no folder, not an error.
  picked = vm::install::pick_sim_folder_job(picker, "xp12");  // dismissed
  ASSERT_TRUE(picked);
  EXPECT_FALSE(*picked);
  // The "other" folder fails the Community-name check, which gives an "invalid" command error.
  picked = vm::install::pick_sim_folder_job(picker, "msfs2024");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error(),
            vm::command_error("invalid",
                              "choose the simulator's Community folder (it is under the "
                              "packages folder MSFS installs to)"));
  // A failing picker gives an "io" error carrying the picker's own text.
  picked = vm::install::pick_sim_folder_job(picker, "msfs2020");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error(), vm::command_error("io", "no display"));

  const auto requests = picker.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].title, "Choose the X-Plane 12 folder the Manager installs into");
  // The dialog starts at the folder that resolves now (here the detected one); msfs2024 has none,
  // so it starts with no folder.
  EXPECT_EQ(requests[0].start, std::optional<fs::path>(xp));
  EXPECT_EQ(requests[2].title, "Choose the MSFS 2024 folder the Manager installs into");
  EXPECT_EQ(requests[2].start, std::nullopt);
  // No settings file was ever created: the job only picks and checks the folder.
  EXPECT_FALSE(fs::exists(env.folders().settings_file()));  // the job never saves
}

TEST_F(SimLocationsTest, SavingAndClearingChangeOnlyTheirKey) {
  ASSERT_TRUE(vm::modify_settings([](vm::Settings& s) {
    s.reporting = false;
    s.locations["msfs2024"] = "/keep";
  }));
  ASSERT_TRUE(vm::install::save_sim_location("xp12", "/games/X-Plane 12"));
  // A second save for the same id replaces the first.
  ASSERT_TRUE(vm::install::save_sim_location("xp12", "/games/XP12"));
  vm::Settings s = vm::load_settings();
  EXPECT_EQ(s.locations,
            (std::map<std::string, std::string>{{"msfs2024", "/keep"}, {"xp12", "/games/XP12"}}));
  // Settings outside "locations" survive the saves.
  EXPECT_EQ(s.reporting, false);

  ASSERT_TRUE(vm::install::clear_sim_location("xp12"));
  // Clearing an id that was never saved still succeeds.
  ASSERT_TRUE(vm::install::clear_sim_location("p3d"));
  s = vm::load_settings();
  EXPECT_EQ(s.locations, (std::map<std::string, std::string>{{"msfs2024", "/keep"}}));
  EXPECT_EQ(s.reporting, false);
}

}  // namespace
