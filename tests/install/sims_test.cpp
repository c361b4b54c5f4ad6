// Simulator names, the text rules of the simulators' own files, and detection from real files in
// a temporary folder.
#include "install/sims.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vm::install::SimEnv;
using Lines = std::vector<std::string>;

// The lookup is exact: a change of case, a trailing space or an unknown id such as xp11 all fall
// back to "this simulator" rather than to a near match.
TEST(SimNames, DisplayNamesAreExactAndTotal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"msfs2024", "MSFS 2024"},
      {"msfs2020", "MSFS 2020"},
      {"xp12", "X-Plane 12"},
      {"p3d", "Prepar3D"},
      {"fsx", "FSX"},
      {"dcs", "DCS"},
      {"XP12", "this simulator"},
      {"xp12 ", "this simulator"},
      {"", "this simulator"},
      {"xp11", "this simulator"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(vm::install::sim_display_name(id), name) << id;

  // Comparing as vectors checks the order of supported_sims as well as its members: msfs2024, then
  // msfs2020, then xp12.
  EXPECT_EQ(std::vector<std::string>(vm::install::supported_sims.begin(),
                                     vm::install::supported_sims.end()),
            (Lines{"msfs2024", "msfs2020", "xp12"}));
  // Having a display name does not make a simulator supported (p3d), and the support check is
  // case-sensitive like the names.
  EXPECT_FALSE(vm::install::is_supported_sim("p3d"));
  EXPECT_FALSE(vm::install::is_supported_sim("MSFS2024"));
}

// Example from the cases: "  /x//\\/  \r\n" loses its blanks first, then every trailing slash or
// backslash, leaving "/x"; a line that is only a root becomes empty and is dropped like a blank
// one.
TEST(SimTextRules, XPlaneInstallFileLines) {
  struct Case {
    std::string name;
    std::string text;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"Windows line ends, trailing backslash",
       "D:\\X-Plane 12\\\r\nE:\\XP12\r\n",
       {"D:\\X-Plane 12", "E:\\XP12"}},
      {"final line without a line feed", "/a\n/b", {"/a", "/b"}},
      {"blank and white-space lines skipped",
       "\n   \r\n\t\r\n/games/X-Plane 12/\n",
       {"/games/X-Plane 12"}},
      {"every trailing separator, after the blanks", "  /x//\\/  \r\n", {"/x"}},
      {"a root alone is nothing", "/\n\\\n", {}},
      {"separators inside stay", "C:/X-Plane 12\\Custom\\\n", {"C:/X-Plane 12\\Custom"}},
      {"Unicode blanks trimmed", "\xc2\xa0\xe2\x80\x83/opt/xp\xe3\x80\x80\n", {"/opt/xp"}},
      {"byte order mark at the start dropped", "\xef\xbb\xbf/opt/xp\r\n", {"/opt/xp"}},
      {"quotes are part of the line", "\"/opt/X-Plane 12\"\n", {"\"/opt/X-Plane 12\""}},
      {"a lone carriage return is no line end", "/a\r/b\n", {"/a\r/b"}},
      {"garbage kept as a candidate", "[General]\nversion=12\n", {"[General]", "version=12"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vm::install::xplane_install_lines(c.text), c.lines) << c.name;
}

// Only the first InstalledPackagesPath counts, so a blank first value gives nothing even when a
// later line holds a good one. The value is the first quoted text after the key, even across line
// ends, and any quote before the key is ignored.
TEST(SimTextRules, PackagesFolderFromUserCfg) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases = {
      {"as the simulator writes it",
       "Version 1\r\n{Graphics\r\n\tUseLinearColor 0\r\n}\r\nInstalledPackagesPath "
       "\"D:\\MSFS\"\r\n",
       "D:\\MSFS"},
      {"blanks inside the quotes trimmed", "InstalledPackagesPath \"  /games/msfs packages \t\"\n",
       "/games/msfs packages"},
      {"no space before the quote", "InstalledPackagesPath\"/p\"", "/p"},
      {"only the first occurrence counts",
       "InstalledPackagesPath \"\"\nInstalledPackagesPath \"/p\"\n", std::nullopt},
      {"the first quote after the key, wherever it is", "InstalledPackagesPath\n\nx \"/p\" \"/q\"",
       "/p"},
      {"the key is case-sensitive", "installedpackagespath \"/p\"", std::nullopt},
      {"no closing quote", "InstalledPackagesPath \"/p\n", std::nullopt},
      {"no quote at all", "InstalledPackagesPath /p\n", std::nullopt},
      {"blank value", "InstalledPackagesPath \"   \"", std::nullopt},
      {"a quote before the key does not count", "\"x\" InstalledPackagesPath \"/p\"", "/p"},
      {"no key", "UseLinearColor 0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vm::install::usercfg_packages_path(c.text), c.folder) << c.name;
  }
}

// Values of any attribute whose name ends in name= are lower-cased, so filename="F" yields "f".
// The cases fix the cut at a 14-byte prefix shaped like communityfs24-: communityfs20-a (15 bytes)
// becomes "a", while communityfs2-acme, whose dash comes one byte earlier, and the 13-byte
// communityfs-x stay whole. An empty value is kept as an empty name.
TEST(SimTextRules, PackageNamesFromContentXml) {
  struct Case {
    std::string name;
    std::string text;
    Lines names;
  };
  const std::vector<Case> cases = {
      {"catalogue entries, lower-cased",
       "<Content>\r\n  <Package name=\"Acme-Scenery\" active=\"true\"/>\r\n"
       "  <Package name=\"fs-base\" active=\"true\"/>\r\n</Content>",
       {"acme-scenery", "fs-base"}},
      {"community prefix cut", "<Package name=\"CommunityFS24-acme-scenery\"/>", {"acme-scenery"}},
      {"prefix of another length kept whole",
       "<Package name=\"communityfs2-acme\"/>",
       {"communityfs2-acme"}},
      {"shorter than 15 bytes kept whole", "<Package name=\"communityfs-x\"/>", {"communityfs-x"}},
      {"exactly 15 bytes cut", "<Package name=\"communityfs20-a\"/>", {"a"}},
      {"non-ASCII letters unchanged", "<P name=\"\xc3\x84rea\"/>", {"\xc3\x84rea"}},
      {"an unclosed value ends the reading", "<P name=\"a\"/><P name=\"b", {"a"}},
      {"name= without a quote is no value", "<P name=a/><P name=\"b\"/>", {"b"}},
      {"any attribute ending in name= counts", "<P filename=\"F\" name=\"g\"/>", {"f", "g"}},
      {"empty value", "<P name=\"\"/>", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(vm::install::content_xml_names(c.text), c.names) << c.name;
}

// Only an absolute path of this system, one that starts with a slash, is accepted. Drive letters,
// UNC shares, backslash-rooted text, relative paths and the empty string all give nothing.
TEST(SimTextRules, FolderTextsOfThisSystem) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/games/X-Plane 12", "/games/X-Plane 12"},
      {"/", "/"},
      {"/a\\b", "/a\\b"},  // a backslash is an ordinary character here
      {"D:\\X-Plane 12", std::nullopt},
      {"D:/X-Plane 12", std::nullopt},
      {"D:", std::nullopt},
      {"\\\\server\\share\\sims", std::nullopt},
      {"\\X-Plane 12", std::nullopt},
      {"X-Plane 12", std::nullopt},
      {"./X-Plane 12", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto path = vm::install::local_folder_path(c.text);
    // ASSERT stops this test on a mismatch, so *c.path below is only read when both sides hold a
    // value.
    ASSERT_EQ(path.has_value(), c.path.has_value()) << c.text;
    if (path) {
      EXPECT_EQ(path->string(), *c.path);
    }
  }

  // Components are compared as text: trailing and doubled separators and "." are ignored, but ".."
  // is not resolved, case matters, and a relative path never equals an absolute one.
  EXPECT_TRUE(vm::install::same_components("/a/b", "/a/b/"));
  EXPECT_TRUE(vm::install::same_components("/a//b/./", "/a/b"));
  EXPECT_FALSE(vm::install::same_components("/a/b", "/a/B"));
  EXPECT_FALSE(vm::install::same_components("/a/b/..", "/a"));
  EXPECT_FALSE(vm::install::same_components("a/b", "/a/b"));
}

// Fixture folders for detection: the three per-user folders and the simulators' files.
class SimDetectionTest : public ::testing::Test {
 protected:
  // Creates the folder under tmp, with any missing parents, and returns its full path.
  fs::path folder(const fs::path& rel) {
    fs::create_directories(tmp / rel);
    return tmp / rel;
  }
  void file(const fs::path& rel, const std::string& text) { vm::test::write_file(tmp / rel, text); }

  // An X-Plane 12 folder with one of its markers.
  fs::path xplane(const std::string& rel) {
    // Custom Scenery as a folder is one of the four markers, so the result counts as an X-Plane 12
    // folder.
    folder(rel + "/Custom Scenery");
    return tmp / rel;
  }
  // Writes the file with CRLF line ends and the packages path in quotes, in the shape the
  // text-rule cases take from the simulator.
  void usercfg(const fs::path& rel, const fs::path& packages) {
    file(rel,
         "Version 1\r\n{Sound\r\n}\r\nInstalledPackagesPath \"" + packages.string() + "\"\r\n");
  }
  // 2024 maps to the Limitless package and any other number to the FlightSimulator one; both paths
  // are relative to tmp and sit under "local", the folder given as the first SimEnv entry.
  fs::path store_cfg(int version) {
    return version == 2024
               ? "local/Packages/Microsoft.Limitless_8wekyb3d8bbwe/LocalCache/UserCfg.opt"
               : "local/Packages/Microsoft.FlightSimulator_8wekyb3d8bbwe/LocalCache/UserCfg.opt";
  }

  vm::test::TempDir tmp;
  // tmp is declared first, so it exists before env is built from it; the three paths are the
  // local, roaming and profile folders that the tests below fill.
  SimEnv env{tmp / "local", tmp / "roaming", tmp / "profile"};
};

TEST_F(SimDetectionTest, XPlaneTakesTheFirstLineNamingAnXPlaneFolder) {
  EXPECT_FALSE(vm::install::detect_xplane12(env));  // no file
  const fs::path plain = folder("plain");           // a folder without markers
  const fs::path xp = xplane("X-Plane 12");
  const fs::path later = xplane("Other XP");
  file("local/x-plane_install_12.txt", "\r\nD:\\X-Plane 12\\\r\n" + plain.string() + "\r\n" +
                                           xp.string() + "\\\r\n" + later.string() + "\r\n");
  EXPECT_EQ(vm::install::detect_xplane12(env), xp);

  // The list file is only looked up in the local folder, so without that folder there is no
  // result.
  EXPECT_FALSE(vm::install::detect_xplane12(SimEnv{std::nullopt, env.app_data, env.user_profile}));

  file("local/x-plane_install_12.txt", xp.string() + "\xff\n");  // not UTF-8: skipped whole
  EXPECT_FALSE(vm::install::detect_xplane12(env));
}

TEST_F(SimDetectionTest, EachOfTheFourMarkersMakesAnXPlaneFolder) {
  const fs::path root = folder("xp");
  EXPECT_FALSE(vm::install::is_xplane12_folder(root));
  EXPECT_FALSE(vm::install::is_xplane12_folder(tmp / "missing"));

  struct Case {
    std::string marker;
    bool as_folder;
    bool counts;
  };
  for (const Case& c : std::vector<Case>{{"X-Plane.app", true, true},
                                         {"X-Plane.app", false, false},
                                         {"X-Plane.exe", false, true},
                                         {"X-Plane.exe", true, false},
                                         {"Custom Scenery", true, true},
                                         {"Custom Scenery", false, false},
                                         {"Resources/plugins", true, true},
                                         {"Resources", true, false},
                                         {"x-plane.exe", false, false}}) {
    // The candidate folder is made again and removed after each case so that no marker leaks into
    // the next one.
    const fs::path candidate = folder("case");
    if (c.as_folder) {
      fs::create_directories(candidate / c.marker);
    } else {
      vm::test::write_file(candidate / c.marker, "x");
    }
    EXPECT_EQ(vm::install::is_xplane12_folder(candidate), c.counts)
        << c.marker << (c.as_folder ? " (folder)" : " (file)");
    fs::remove_all(candidate);
  }

  // Links are followed.
  const fs::path real = xplane("real");
  fs::create_directory_symlink(real, tmp / "linked");
  EXPECT_TRUE(vm::install::is_xplane12_folder(tmp / "linked"));
}

// A UserCfg.opt alone is not enough: its packages folder must also hold a Community folder.
TEST_F(SimDetectionTest, OneCommunityFolderIsTheAnswer) {
  EXPECT_FALSE(vm::install::detect_msfs_community(2020, env));
  const fs::path packages = folder("MSFS Packages");
  usercfg(store_cfg(2020), packages);
  EXPECT_FALSE(vm::install::detect_msfs_community(2020, env));  // no Community folder yet
  folder("MSFS Packages/Community");
  EXPECT_EQ(vm::install::detect_msfs_community(2020, env), packages / "Community");
  // 2020 has no "Community2024" folder name, and 2024 reads other files.
  EXPECT_FALSE(vm::install::detect_msfs_community(2024, env));

  // A Windows path in the file names no folder on this system.
  usercfg(store_cfg(2020), "D:\\MSFS Packages");
  // The rewritten file names a Windows path, which is rejected as a folder of this system, so
  // detection finds nothing again.
  EXPECT_FALSE(vm::install::detect_msfs_community(2020, env));
}

// The first roaming file names A, which has no Community folder, so the answer comes from the
// profile's roaming copy; without the profile folder only A is left, and the result is nothing.
TEST_F(SimDetectionTest, TheRoamingFilesAreReadToo) {
  const fs::path a = folder("A");
  const fs::path b = folder("B");
  folder("B/Community");
  usercfg("roaming/Microsoft Flight Simulator 2024/UserCfg.opt", a);  // no Community below it
  usercfg("profile/AppData/Roaming/Microsoft Flight Simulator 2024/UserCfg.opt", b);
  EXPECT_EQ(vm::install::detect_msfs_community(2024, env), b / "Community");
  EXPECT_FALSE(vm::install::detect_msfs_community(
      2024, SimEnv{env.local_app_data, env.app_data, std::nullopt}));
}

// The Store file is a FIFO, so it has to be passed over without being read, and the answer must
// still come from B through the roaming file.
TEST_F(SimDetectionTest, AFileThatIsNoRegularFileIsSkippedWithoutWaiting) {
  // FIFOs nobody writes to, where the Store configuration and the X-Plane list would be.
  const fs::path store = tmp / store_cfg(2024);
  vm::test::make_fifo(store);
  const fs::path b = folder("B");
  folder("B/Community");
  usercfg("roaming/Microsoft Flight Simulator 2024/UserCfg.opt", b);
  EXPECT_EQ(vm::test::without_waiting_on(
                store, [&] { return vm::install::detect_msfs_community(2024, env); }),
            b / "Community");

  const fs::path list = tmp / "local/x-plane_install_12.txt";
  vm::test::make_fifo(list);
  EXPECT_FALSE(
      vm::test::without_waiting_on(list, [&] { return vm::install::detect_xplane12(env); }));
}

// The catalogue in the Official subfolder names acme-scenery and acme-airport; P/Community holds
// one of them (score 1) and Q/Community holds both (score 2), so Q wins.
TEST_F(SimDetectionTest, CataloguesPickAmongThePackagesFoldersOfAllFiles) {
  const fs::path packages = folder("P");
  folder("P/Community");
  folder("P/Community/acme-scenery");
  folder("Q/Community/acme-scenery");
  folder("Q/Community/acme-airport");
  usercfg(store_cfg(2020), packages);
  usercfg("roaming/Microsoft Flight Simulator/UserCfg.opt", packages.string() + "/");
  usercfg("profile/AppData/Roaming/Microsoft Flight Simulator/UserCfg.opt", tmp / "Q");
  file("roaming/Microsoft Flight Simulator/Official/Content.xml",
       "<Package name=\"acme-scenery\"/><Package name=\"acme-airport\"/>");
  // P (named twice, once with a trailing separator) and Q; Q holds more of the catalogue's
  // packages.
  EXPECT_EQ(vm::install::detect_msfs_community(2020, env), tmp / "Q" / "Community");
}

// For 2024, both Community and Community2024 under one packages folder are candidates, tried in
// that order.
TEST_F(SimDetectionTest, SeveralCandidatesArePickedByTheCataloguesNames) {
  const fs::path packages = folder("Packages");
  folder("Packages/Community/acme-scenery");
  folder("Packages/Community2024/acme-airport");
  folder("Packages/Community2024/acme-liveries");
  usercfg(store_cfg(2024), packages);

  // No catalogue: a tie at 0, the first candidate ("Community") wins.
  EXPECT_EQ(vm::install::detect_msfs_community(2024, env), packages / "Community");

  const fs::path settings = tmp / "roaming" / "Microsoft Flight Simulator 2024";
  file("roaming/Microsoft Flight Simulator 2024/Content.xml",  // not in a subfolder: not read
       "<Package name=\"acme-airport\"/><Package name=\"acme-liveries\"/>");
  EXPECT_EQ(vm::install::detect_msfs_community(2024, env), packages / "Community");

  // The prefix is cut and the name lower-cased, so Community2024 scores 2 against 0 for Community.
  file("roaming/Microsoft Flight Simulator 2024/Packages/Content.xml",
       "<Package name=\"CommunityFS24-ACME-AIRPORT\"/><Package name=\"acme-liveries\"/>");
  EXPECT_EQ(vm::install::community_name_set(2024, env),
            (std::set<std::string>{"acme-airport", "acme-liveries"}));
  EXPECT_EQ(vm::install::detect_msfs_community(2024, env), packages / "Community2024");

  // A tie with names goes to the earlier candidate.
  file("roaming/Microsoft Flight Simulator 2024/Packages/Content.xml",
       "<Package name=\"acme-scenery\"/><Package name=\"acme-airport\"/>");
  EXPECT_EQ(vm::install::detect_msfs_community(2024, env), packages / "Community");
}

// Subfolder names are matched without regard to case: Acme-Scenery, acme-airport and the link to a
// folder count, while the plain file acme-liveries does not, which gives 3.
TEST_F(SimDetectionTest, ScoringCountsSubfoldersNamedInTheSet) {
  const fs::path c = folder("C");
  folder("C/Acme-Scenery");
  folder("C/acme-airport");
  file("C/acme-liveries", "a file, not a package folder");
  fs::create_directory_symlink(tmp / "C" / "acme-airport", c / "linked-pack");
  const std::set<std::string> names = {"acme-scenery", "acme-airport", "acme-liveries",
                                       "linked-pack"};
  EXPECT_EQ(vm::install::score_community_folder(c, names), 3);
  EXPECT_EQ(vm::install::score_community_folder(c, {}), 0);
  // With a non-empty set, a missing folder scores -1, below any real folder; with an empty set it
  // scores 0 like any other.
  EXPECT_EQ(vm::install::score_community_folder(tmp / "missing", names), -1);
  EXPECT_EQ(vm::install::score_community_folder(tmp / "missing", {}), 0);
}

}  // namespace
