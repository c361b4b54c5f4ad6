// The companion apps' text and folder rules, as tables: the ordering of app versions, the
// release manifest's reader, the setup program's address, the folder chosen for an app, the
// edition marker, the legacy-edition test and the disk-space test.
#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/app_versions.hpp"
#include "install/edition_marker.hpp"
#include "install/feed_install.hpp"
#include "install/feed_manifest.hpp"
#include "migration/journal.hpp"
#include "platform/free_space.hpp"
#include "platform/launcher.hpp"
#include "platform/linux/registry_store.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using std::optional;
using std::string;

// Short names for the three orderings keep the table rows readable.
constexpr auto kLess = std::strong_ordering::less;
constexpr auto kEqual = std::strong_ordering::equal;
constexpr auto kGreater = std::strong_ordering::greater;

// Missing pieces count as 0, any number of leading lowercase "v" and surrounding spaces are
// dropped, and text after a "+" in the core is ignored. A "-rev.N" with a number ranks above its
// plain release; any other dash suffix is a pre-release that ranks below it.
TEST(AppVersions, OneLenientOrderingRanksRevisionsAboveTheirRelease) {
  struct Case {
    string a;
    string b;
    std::strong_ordering order;
  };
  // Pre-releases compare piece by piece, numeric pieces by value (2 < 10). A shorter list of
  // pieces ranks lower ("beta" < "beta.1"). The prefix check is case-sensitive, so "-Rev.2" is an
  // ordinary pre-release.
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", kEqual},
      {"v1.2.0", "1.2.0", kEqual},
      {"vv1.2.0", "1.2", kEqual},
      {"1.2.0+build.7", "1.2.0", kEqual},
      {" 1.2.0 ", "1.2.0", kEqual},
      {"V1.2.0", "0.2.0", kEqual},  // a capital V makes the first number unreadable
      {"1.2.3-rev.2", "1.2.3", kGreater},
      {"1.2.3-rev.2", "1.2.3-rev.10", kLess},
      {"1.2.3-rev.7", "1.2.3-rev.7", kEqual},
      {"1.2.3-rev.", "1.2.3", kLess},  // no number: an ordinary pre-release
      {"1.2.3-Rev.2", "1.2.3", kLess},
      {"1.2.3-rev.2", "1.2.3-beta", kGreater},
      {"1.2.3-beta", "1.2.3", kLess},
      {"1.2.3-beta.2", "1.2.3-beta.10", kLess},
      {"1.2.3-beta", "1.2.3-beta.1", kLess},
      {"1.2.3-alpha", "1.2.3-beta", kLess},
      {"1.2.3-beta+7", "1.2.3-beta+8", kLess},
      {"1.2.3-", "1.2.3", kEqual},  // nothing after the dash: no pre-release
      {"letters", "0", kEqual},
      {"letters", "", kEqual},
      {"1.10.0", "1.9.9", kGreater},
      {"2", "1.99.99", kGreater},
      {"1.2.3.4", "1.2.3.9", kEqual},                 // pieces after the third are ignored
      {"1.2.3-beta.+2", "1.2.3-beta.2", kEqual},      // one leading plus is allowed
      {"1.+2.0", "1.0.0", kEqual},                    // the core ends at its first plus
      {"18446744073709551616.0.0", "0.0.0", kEqual},  // beyond 64 bits reads as 0
      {"18446744073709551615.0.0", "1.0.0", kGreater},
  };
  // Every row is also checked swapped, so the table proves the ordering is antisymmetric: a `less`
  // row must read `greater` the other way round, and equal stays equal.
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    const auto reverse = c.order == kLess ? kGreater : c.order == kGreater ? kLess : kEqual;
    EXPECT_EQ(compare_versions(c.b, c.a), reverse) << c.b << " vs " << c.a;
  }
  // A "+" after the dash stays part of the pre-release, so "beta+7" is kept whole. That is why
  // "beta+7" sorts below "beta+8" in the table.
  EXPECT_EQ(parse_version(" v1.2.3-beta+7 "), (ParsedVersion{1, 2, 3, string("beta+7")}));
  // The core ends at its first "+", and the first dash after that starts the pre-release. So
  // "+meta-x" gives the pre-release "x", and "meta" is dropped.
  EXPECT_EQ(parse_version("1.2.3+meta-x"), (ParsedVersion{1, 2, 3, string("x")}));
}

// The two outcomes are distinct. Anything the strict reader or the field types reject (duplicate
// key, `null`, wrong type, out of range, trailing text) is "unreadable". A well-formed document
// with an empty or wrong-length value is "incomplete".
TEST(ReleaseManifest, TheReaderIsStrictAndTheCompletenessTestExact) {
  const string digest(64, 'a');
  const string unreadable = "the release manifest could not be read: error decoding response body";
  const string incomplete = "the release manifest is incomplete";
  // Builds a valid manifest with size 10 and lets a row append keys before the closing brace.
  // Appending `size` again gives a duplicate key.
  auto doc = [&](const string& extra) {
    return R"({"version":"1.2.0","exe":"apps/Halvex.exe","sha256":")" + digest + R"(","size":10)" +
           extra + "}";
  };
  struct Case {
    string label;
    string body;
    optional<string> error;
    // Defaults to no relocation, so rows that omit it expect the key to be absent.
    optional<std::uint32_t> relocation = nullopt;
  };
  const std::vector<Case> cases = {
      {"plain", doc(""), nullopt},
      {"an extra key", doc(R"(,"notes":"x")"), nullopt},
      {"relocation 0 counts", doc(R"(,"relocation":0)"), nullopt, 0u},
      {"relocation at its maximum", doc(R"(,"relocation":4294967295)"), nullopt, 4294967295u},
      {"relocation null", doc(R"(,"relocation":null)"), unreadable},
      {"relocation beyond 32 bits", doc(R"(,"relocation":4294967296)"), unreadable},
      {"relocation negative", doc(R"(,"relocation":-1)"), unreadable},
      {"a key twice", doc(R"(,"size":11)"), unreadable},
      {"no size", R"({"version":"1","exe":"a.exe","sha256":")" + digest + R"("})", unreadable},
      {"size negative", R"({"version":"1","exe":"a","sha256":")" + digest + R"(","size":-1})",
       unreadable},
      {"size fractional", R"({"version":"1","exe":"a","sha256":")" + digest + R"(","size":1.5})",
       unreadable},
      {"size as text", R"({"version":"1","exe":"a","sha256":")" + digest + R"(","size":"1"})",
       unreadable},
      {"version as a number", R"({"version":1,"exe":"a","sha256":")" + digest + R"(","size":1})",
       unreadable},
      {"not an object", "[]", unreadable},
      {"not JSON", "<html>", unreadable},
      {"trailing text", doc("") + "x", unreadable},
      {"size 0", R"({"version":"1","exe":"a","sha256":")" + digest + R"(","size":0})", incomplete},
      {"blank version", R"({"version":" \t","exe":"a","sha256":")" + digest + R"(","size":1})",
       incomplete},
      {"blank exe", R"({"version":"1","exe":"  ","sha256":")" + digest + R"(","size":1})",
       incomplete},
      {"63-character digest",
       R"({"version":"1","exe":"a","sha256":")" + digest.substr(1) + R"(","size":1})", incomplete},
      {"65-character digest", R"({"version":"1","exe":"a","sha256":")" + digest + R"(a","size":1})",
       incomplete},
  };
  // On success only relocation and size are checked. Every accepted row is built by `doc`, so its
  // size is always 10.
  for (const Case& c : cases) {
    auto read = parse_release_manifest(c.body);
    if (c.error) {
      ASSERT_FALSE(read) << c.label;
      EXPECT_EQ(read.error(), *c.error) << c.label;
    } else {
      ASSERT_TRUE(read) << c.label << ": " << read.error();
      EXPECT_EQ(read->relocation, c.relocation) << c.label;
      EXPECT_EQ(read->size, 10u) << c.label;
    }
  }
}

// Each path segment is encoded on its own, so "/" stays a separator and empty segments ("a//b")
// survive. The version goes into the `v` query value with "+" encoded as %2B. A non-ASCII
// character is encoded byte by byte in uppercase hex.
TEST(ReleaseManifest, TheSetupProgramsAddressIsEncodedPieceByPiece) {
  const string origin = "https://downloads.velmora.shop";
  EXPECT_EQ(installer_url(origin, "apps/Halvex Setup.exe", "1.2.0+3"),
            origin + "/apps/Halvex%20Setup.exe?v=1.2.0%2B3");
  EXPECT_EQ(installer_url(origin, "a//b.exe", "1"), origin + "/a//b.exe?v=1");
  EXPECT_EQ(installer_url(origin, "Setup-\xc3\xa9~_.exe", "1"), origin + "/Setup-%C3%A9~_.exe?v=1");
  const string refused = "the release manifest names an installer the Manager will not fetch";
  // Refused are empty paths, ".." segments, absolute paths, backslashes and a "?" that would start
  // a query.
  for (const string exe :
       {"", "../setup.exe", "a/../b.exe", "/setup.exe", "apps\\setup.exe", "setup.exe?x=1"}) {
    auto url = installer_url(origin, exe, "1");
    ASSERT_FALSE(url) << exe;
    EXPECT_EQ(url.error(), refused);
  }
  // A space becomes %20, not "+". Only letters, digits and "-._~" pass unchanged; "/", "+", "%",
  // "#", "?" and DEL are all encoded.
  EXPECT_EQ(percent_encode("AZaz09-._~ /+%#?\x7f"), "AZaz09-._~%20%2F%2B%25%23%3F%7F");
}

TEST(AppFolders, AChosenFolderMustBeDedicatedNewAndFreeOfLinks) {
  test::TempDir tmp;
  // The temp path is resolved first, so any link above it cannot trip the links check. Only the
  // planted `link` folder should count.
  const fs::path root = fs::weakly_canonical(tmp.path());
  fs::create_directories(root / "Apps");
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_directories(root / "Apps" / "Existing" / "HalvexXP");
  test::write_file(root / "file", "x");
  // Points the profile at `Apps` so the first row counts as inside it. Local app data is made
  // equal to one target to hit the last row's refusal.
  test::ScopedEnvVar profile("USERPROFILE", (root / "Apps").string());
  test::ScopedEnvVar local("LOCALAPPDATA", (root / "HalvexXP").string());
  struct Case {
    fs::path target;
    string app;
    optional<string> refusal;
  };
  const string dedicated = "choose a dedicated folder for this program";
  // The last name must equal the app name exactly (case-sensitive), and the app must accept a
  // folder. The path must be absolute and free of links, its parent must exist as a folder, and
  // the target itself must not exist yet. A missing parent and a parent that is a file give the
  // same text.
  const std::vector<Case> cases = {
      {root / "Apps" / "HalvexXP", "HalvexXP", nullopt},  // inside the profile folder passes
      {root / "Apps" / "halvexxp", "HalvexXP", dedicated},
      {root / "Apps" / "Other", "HalvexXP", dedicated},
      {root / "Apps" / "Kestrel", "Kestrel", dedicated},  // not an app that takes a folder
      {"Apps/HalvexXP", "HalvexXP", dedicated},           // relative
      {root / "link" / "deeper" / "HalvexXP", "HalvexXP",
       "choose a folder without links or junctions"},
      {root / "gone" / "HalvexXP", "HalvexXP", "the chosen drive or folder is no longer available"},
      {root / "file" / "HalvexXP", "HalvexXP", "the chosen drive or folder is no longer available"},
      {root / "Apps" / "Existing" / "HalvexXP", "HalvexXP",
       (root / "Apps" / "Existing" / "HalvexXP").string() +
           " already exists; choose another parent folder"},
      {root / "HalvexXP", "HalvexXP", "choose a dedicated program folder"},  // = LOCALAPPDATA
  };
  for (const Case& c : cases) {
    auto checked = check_app_folder(c.target, c.app);
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.target;
      EXPECT_EQ(checked.error(), *c.refusal) << c.target;
    } else {
      EXPECT_TRUE(checked) << c.target << ": " << checked.error();
    }
  }
  // The comparison ignores letter case and slash direction. It does not remove a trailing
  // separator or "." segments.
  EXPECT_TRUE(same_path("C:/Apps/HalvexXP", "c:\\apps\\halvexxp"));
  EXPECT_FALSE(same_path("C:/Apps/HalvexXP/", "c:\\apps\\halvexxp"));
  EXPECT_FALSE(same_path("/a/./b", "/a/b"));
  // The app name check is case-sensitive: the lowercase name is not accepted.
  EXPECT_TRUE(app_accepts_folder("Halvex2024"));
  EXPECT_FALSE(app_accepts_folder("halvex"));
  EXPECT_EQ(app_exe_path("/opt/HalvexXP", "HalvexXP"), fs::path("/opt/HalvexXP/HalvexXP.exe"));
  // The default is local app data plus the app name. With local app data set to root/HalvexXP,
  // that gives root/HalvexXP/HalvexXP.
  EXPECT_EQ(default_app_folder("HalvexXP"), root / "HalvexXP" / "HalvexXP");
}

// A marker exists only when the file is a JSON object with the exact lowercase distribution value.
// The edition and products are then optional extras: a non-text edition is dropped, non-text list
// elements are skipped, and a single `product` key gives a one-element list.
TEST(EditionMarker, OnlyTheGeneralMarkerMakesAMarkerAndTheEditionNamesItsProducts) {
  test::TempDir tmp;
  struct Case {
    string label;
    optional<string> config;  // none: no file
    optional<EditionMarker> marker;
  };
  const std::vector<Case> cases = {
      {"no file", nullopt, nullopt},
      {"not JSON", "{", nullopt},
      {"a key twice", R"({"distribution":"velmora-manager","distribution":"x"})", nullopt},
      {"not an object", R"(["velmora-manager"])", nullopt},
      {"another distribution", R"({"distribution":"corvane"})", nullopt},
      {"the value in capitals", R"({"distribution":"Velmora-Manager"})", nullopt},
      {"general only", R"({"distribution":"velmora-manager"})", EditionMarker{}},
      {"one product",
       R"({"distribution":"velmora-manager","edition":"Halvex2024","product":"halvex-msfs-2024"})",
       EditionMarker{string("Halvex2024"), {"halvex-msfs-2024"}}},
      {"a list with a stray element",
       R"({"distribution":"velmora-manager","edition":"HalvexXP","products":["a",7,"b"]})",
       EditionMarker{string("HalvexXP"), {"a", "b"}}},
      {"an edition that is no text", R"({"distribution":"velmora-manager","edition":1})",
       EditionMarker{}},
  };
  // Each row gets its own numbered folder so the files do not collide. The "no file" row gets an
  // empty folder.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path folder = tmp / std::to_string(i);
    fs::create_directories(folder);
    if (c.config) test::write_file(folder / "install-config.json", *c.config);
    EXPECT_EQ(read_edition_marker(folder), c.marker) << c.label;
  }
  const EditionMarker marker{string("Halvex2024"), {"halvex-msfs-2024"}};
  // Both tests are exact matches: another edition's name and the shared product's slug do not
  // match.
  EXPECT_TRUE(marker.names_edition("Halvex2024"));
  EXPECT_FALSE(marker.names_edition("Halvex2020"));
  EXPECT_TRUE(marker.serves("halvex-msfs-2024"));
  EXPECT_FALSE(marker.serves("halvex"));
}

// The at-cap file is padded with spaces to exactly 1,048,576 bytes; the over-cap one is one byte
// longer. A link to a regular file is followed. A FIFO and a folder in the file's place give no
// marker.
TEST(EditionMarker, IsReadOnlyFromARegularFileOfAtMost1MiB) {
  test::TempDir tmp;
  const string general = R"({"distribution":"velmora-manager"})";
  const std::size_t cap = 1024 * 1024;
  test::write_file(tmp / "at-cap" / "install-config.json",
                   general + string(cap - general.size(), ' '));
  test::write_file(tmp / "over-cap" / "install-config.json",
                   general + string(cap + 1 - general.size(), ' '));
  test::write_file(tmp / "elsewhere" / "config.json", general);
  fs::create_directories(tmp / "linked");
  fs::create_symlink(tmp / "elsewhere" / "config.json", tmp / "linked" / "install-config.json");
  test::make_fifo(tmp / "fifo" / "install-config.json");
  fs::create_directories(tmp / "folder" / "install-config.json");

  EXPECT_EQ(read_edition_marker(tmp / "at-cap"), EditionMarker{});
  EXPECT_EQ(read_edition_marker(tmp / "over-cap"), nullopt);
  EXPECT_EQ(read_edition_marker(tmp / "linked"), EditionMarker{});
  // The FIFO read is wrapped by `without_waiting_on` and must still give no marker, so the reader
  // refuses the FIFO instead of reading it as data.
  EXPECT_EQ(test::without_waiting_on(tmp / "fifo" / "install-config.json",
                                     [&] { return read_edition_marker(tmp / "fifo"); }),
            nullopt);
  EXPECT_EQ(read_edition_marker(tmp / "folder"), nullopt);
}

// Only products in the migration table are checked. A shared install with the program but no
// marker blocks, and so does the edition's own program in its default folder with no marker.
// Writing a marker clears each.
TEST(LegacyEditions, AnEditionWithoutTheMarkerStandsInTheWay) {
  test::TempDir tmp;
  test::ScopedEnvVar local("LOCALAPPDATA", (tmp / "local").string());
  platform::RegistryStore store{tmp / "registry"};
  const string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  // Writes the uninstall entry that `find_shared_install` reads. A failed ASSERT inside the lambda
  // returns only from the lambda, not from the test.
  auto entry = [&](const string& app, const fs::path& dir) {
    ASSERT_TRUE(store.create_key(platform::Hive::CurrentUser, uninstall + app));
    ASSERT_TRUE(store.write_value(platform::Hive::CurrentUser, uninstall + app, "DisplayVersion",
                                  platform::RegistryValue::string("1.0")));
    ASSERT_TRUE(store.write_value(platform::Hive::CurrentUser, uninstall + app, "InstallLocation",
                                  platform::RegistryValue::string(dir.string())));
  };
  const string marker = R"({"distribution":"velmora-manager","edition":"Halvex2024"})";

  // Outside the migration table nothing is looked at.
  EXPECT_TRUE(no_legacy_install(store, "kestrel-bay-airports"));
  const auto product = migration_product("halvex-msfs-2024");
  ASSERT_TRUE(product);
  ASSERT_EQ(product->app, "Halvex2024");

  // Nothing installed at all.
  EXPECT_TRUE(no_legacy_install(store, "halvex-msfs-2024"));
  // The shared edition without the marker stands in the way of the MSFS editions...
  const fs::path shared = tmp / "Halvex";
  test::write_file(shared / "Halvex.exe", "x");
  entry("Halvex", shared);
  // The shared folder holds the program and has no marker yet, so it counts as legacy.
  EXPECT_TRUE(is_legacy_install("Halvex", shared));
  EXPECT_FALSE(no_legacy_install(store, "halvex-msfs-2024"));
  ASSERT_TRUE(find_shared_install(store));
  EXPECT_EQ(find_shared_install(store)->dir, shared.string());
  // ...and no longer once its setup wrote the marker.
  test::write_file(shared / "install-config.json", R"({"distribution":"velmora-manager"})");
  EXPECT_TRUE(no_legacy_install(store, "halvex-msfs-2024"));

  // The edition's own program in its default folder decides when it is there.
  const fs::path own = tmp / "local" / "Halvex2024";
  test::write_file(own / "Halvex2024.exe", "x");
  EXPECT_FALSE(no_legacy_install(store, "halvex-msfs-2024"));
  test::write_file(own / "install-config.json", marker);
  EXPECT_TRUE(no_legacy_install(store, "halvex-msfs-2024"));
  // A folder without the program holds no edition at all.
  EXPECT_FALSE(is_legacy_install("Halvex2024", tmp / "empty"));
}

TEST(FeedInstallRules, NamesSpaceAndArgumentsFollowTheirTextRules) {
  // Spaces, "+" and "/" each become "-", while dots stay as they are.
  EXPECT_EQ(file_safe_version("2.1.0"), "2.1.0");
  EXPECT_EQ(file_safe_version("1.2 beta+3/x"), "1.2-beta-3-x");
  // An absolute path gives its root and a relative one gives its first piece. An empty path falls
  // back to generic text.
  EXPECT_EQ(drive_label("/home/user/HalvexXP"), "/");
  EXPECT_EQ(drive_label("relative/HalvexXP"), "relative");
  EXPECT_EQ(drive_label(""), "this drive");
  // Each argument is single-quoted with embedded quotes doubled, and the arguments are joined by
  // commas.
  EXPECT_EQ(powershell_arg_list({"--dir", "C:\\It's here"}), "'--dir','C:\\It''s here'");

  // Whatever the arguments hold, a Windows program splits the tail back into exactly them.
  const std::vector<string> arguments = {"--silent", "--dir",     "C:\\Program Files\\HalvexXP",
                                         "",         "a\"quote",  "trailing\\",
                                         "two\\\\",  "tab\there", "C:\\dir with \\\" mix"};
  // The round trip covers an empty argument, embedded quotes, trailing backslashes, tabs and a
  // backslash before a quote.
  EXPECT_EQ(platform::split_command_line(windows_command_tail(arguments)), arguments);

  test::TempDir tmp;
  test::ScopedEnvVar local("LOCALAPPDATA", (tmp / "local").string());
  const std::uint64_t mib = 1 << 20;
  const fs::path target = tmp / "apps" / "HalvexXP";  // not there yet: its nearest folder counts
  const platform::FixedFreeSpace plenty(std::uint64_t{1} << 40);
  EXPECT_TRUE(check_disk_space(plenty, 100 * mib, target, "Halvex"));
  const platform::FixedFreeSpace unknown(std::unexpected(string("no statvfs")));
  // When free space cannot be measured, the check lets the install go ahead rather than refusing
  // it.
  EXPECT_TRUE(check_disk_space(unknown, 100 * mib, target, "Halvex"));
  // 300 MiB: enough for the download (164 MiB), short of the setup's 4 x 100 + 256 MiB.
  const platform::FixedFreeSpace some(300 * mib);
  // The download check runs first and passes (164 MiB needed). The setup check then fails, so the
  // message names the setup and 656.
  auto refused = check_disk_space(some, 100 * mib, target, "Halvex");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "not enough space to install Halvex: its setup needs about 656 MB free on /");
  const platform::FixedFreeSpace little(100 * mib);
  // A size of 100 MiB + 1 needs 164 MiB plus one byte for the download. The message shows 165, so
  // the figure is rounded up to whole MiB, and 100 MiB free fails this first check.
  refused = check_disk_space(little, 100 * mib + 1, target, "Halvex");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "not enough space for the Halvex download: it needs about 165 MB free on /");
  // A size near the top of the range neither overflows nor passes.
  EXPECT_FALSE(check_disk_space(plenty, UINT64_MAX / 2, target, "Halvex"));
}

}  // namespace
}  // namespace vm::install
