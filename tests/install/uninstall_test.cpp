// Uninstalling inside one process: the uninstall command texts of Apps-and-features entries, the
// removal of placed items (links removed as links, nothing outside the simulator folder), each
// branch of `uninstall_product` with real uninstaller scripts and the registry emulation, and its
// failures.
#include "install/uninstall.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "install/app_record.hpp"
#include "install/arp.hpp"
#include "install/fs_ops.hpp"
#include "install/registry.hpp"
#include "install/run.hpp"
#include "install/setup_support.hpp"
#include "platform/elevation.hpp"
#include "shop/library.hpp"
#include "support/fifo.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using json::Json;

class UninstallTest : public ::testing::Test {
 protected:
  // Builds a simulator folder under the temporary root, writes the file that points to it, makes
  // its Aircraft folder, and puts short entry-gone waits in force for the fixture's lifetime.
  UninstallTest() {
    // X-Plane 12 as its installer leaves it, found through x-plane_install_12.txt.
    xplane = a.tmp / "sims" / "X-Plane 12";
    fs::create_directories(xplane / "Resources" / "plugins");
    // The pointer file holds the folder path followed by a newline.
    vm::test::write_file(a.folders().local_app_data() / "x-plane_install_12.txt",
                         xplane.string() + "\n");
    aircraft = xplane / "Aircraft";
    fs::create_directories(aircraft);
    // Short waits for entries that stay.
    SetupFacilities f;
    // With a 300 ms limit and a 50 ms pause, an uninstaller whose entry stays is checked about six
    // times before the command gives up, so failing cases end quickly.
    f.entry_gone_limit = 300ms;
    f.entry_gone_pause = 50ms;
    // Held in a member so the changed facilities stay in force until the fixture is destroyed.
    facilities = std::make_unique<ScopedSetupFacilities>(f);
  }

  // An entry under HKCU (or HKLM) "...\Uninstall\{name}"; answers its key text.
  std::string put_entry(const std::string& name, const std::map<std::string, std::string>& values,
                        platform::Hive hive = platform::Hive::CurrentUser) {
    // For the name "Both" this is kUninstallPath, a backslash, then "Both"; the same text is
    // handed to the registry for the key and each value.
    const std::string path = std::string(kUninstallPath) + "\\" + name;
    // EXPECT rather than ASSERT: a helper returning a value cannot use ASSERT, and a failed write
    // still shows up as a failed test.
    EXPECT_TRUE(a.registry.create_key(hive, path));
    for (const auto& [value, text] : values) {
      EXPECT_TRUE(a.registry.write_value(hive, path, value, platform::RegistryValue::string(text)));
    }
    // The returned text is the form that read_uninstall_entry and an installer record's
    // `uninstall` list take, so tests pass it on unchanged.
    return uninstall_key_text(hive, kUninstallPath, name);
  }
  // The registry emulation keeps each key as a folder under config_home; deleting that folder is
  // how a test script removes an Apps-and-features entry, just as an uninstaller would.
  fs::path key_folder(const std::string& name, const char* hive = "HKCU") const {
    return a.folders().config_home() / "velmora-registry" / hive /
           "Software/Microsoft/Windows/CurrentVersion/Uninstall" / name;
  }
  // An uninstaller that records its arguments as "{tag}-args" and removes its entry (unless told
  // to keep it), ending with `code`.
  fs::path uninstaller(const std::string& tag, const std::string& entry, int code = 0,
                       bool remove_entry = true) {
    // Each tag gets its own folder, so several uninstallers in one test never overwrite each
    // other.
    const fs::path script = a.tmp / "programs" / tag / "unins000.exe";
    // Each argument is written followed by a NUL byte, so read_args can split them back exactly,
    // spaces and quotes included; tag "quiet" writes to fixture_dir()/"quiet-args".
    std::string body = "#!/bin/sh\nfor x in \"$@\"; do printf '%s\\0' \"$x\"; done > \"" +
                       (a.fixture_dir() / (tag + "-args")).string() + "\"\n";
    // With remove_entry false the entry stays, which is how a test builds an uninstaller that ends
    // without removing its entry.
    if (remove_entry) body += "rm -rf \"" + key_folder(entry).string() + "\"\n";
    body += "exit " + std::to_string(code) + "\n";
    // The folder must exist before the script runs, or its output redirection fails.
    fs::create_directories(a.fixture_dir());
    write_script(script, body);
    return script;
  }

  // A zip install into the Aircraft folder: `placed` names items directly inside `target`, and
  // `path` is only display text.
  InstalledProduct zip_record(std::vector<std::string> placed) {
    InstalledProduct r;
    r.slug = "ridgeline-pa28";
    r.version = "3.1.0";
    r.kind = "zip";
    r.sim = "xp12";
    r.target = aircraft.string();
    r.placed = std::move(placed);
    r.path = aircraft.string() + " (the Aircraft folder)";
    return r;
  }
  // An installer product whose uninstall is carried by the given Apps-and-features key texts, run
  // in list order.
  InstalledProduct installer_record(std::vector<std::string> keys) {
    InstalledProduct r;
    r.slug = "kestrel-bay-airports";
    r.version = "2.0.1";
    r.uninstall = std::move(keys);
    r.path = "installed by its own setup program";
    return r;
  }

  // Every command test goes through here, so each runs against the fixture's app, registry, log
  // and state.
  std::expected<UninstallOutcome, CommandError> uninstall(const std::string& slug) {
    return uninstall_product(*a.app, slug);
  }

  SetupApp a;
  fs::path xplane;
  fs::path aircraft;
  std::unique_ptr<ScopedSetupFacilities> facilities;
};

// ---- text rules -------------------------------------------------------------------------------

TEST_F(UninstallTest, AnEntrysCommandNamesItsProgramAndArguments) {
  // SystemRoot points at a temporary Windows folder holding an empty System32/msiexec.exe, so a
  // bare msiexec name can be looked up there.
  const fs::path root = a.tmp / "Windows";
  vm::test::write_file(root / "System32" / "msiexec.exe", "");
  vm::test::ScopedEnvVar system_root("SystemRoot", root.string());
  const fs::path tool = a.tmp / "Program Files" / "Tool" / "unins000.exe";
  vm::test::write_file(tool, "");
  const fs::path msiexec = root / "System32" / "msiexec.exe";
  const std::string base = a.tmp.path().string();

  // One expected split of an entry's command text into a program and its argument text, with the
  // entry's quiet flag.
  struct Case {
    std::string command;
    bool quiet;
    std::string program;
    std::string arguments;
  };
  // Quoted programs lose their quotes; an unquoted path is taken whole only when that file exists,
  // otherwise it is split at the first space (base + "/Program"); msiexec /I becomes /X, with /qn
  // and /norestart added unless the entry is quiet, and /qn is left out when /QN is already there;
  // only the msiexec name that matches the file under System32 is given that full path.
  const std::vector<Case> cases = {
      {R"("C:\Program Files\X\uninst.exe" /S)", false, R"(C:\Program Files\X\uninst.exe)", "/S"},
      {R"(  "C:\X\u.exe"   )", false, R"(C:\X\u.exe)", ""},
      {tool.string() + " /SILENT", false, tool.string(), "/SILENT"},
      {base + "/Program Files/Tool/missing.exe  /S", false, base + "/Program",
       "Files/Tool/missing.exe  /S"},
      {"MsiExec.exe /I{ABC}", false, "MsiExec.exe", "/X{ABC} /qn /norestart"},
      {"msiexec /x {ABC}", false, msiexec.string(), "/x {ABC} /qn /norestart"},
      {"msiexec.exe /i{abc} /QN", false, msiexec.string(), "/X{abc} /QN /norestart"},
      {"MsiExec.exe /I{ABC} /qb", true, "MsiExec.exe", "/X{ABC} /qb"},
      {R"("C:\Windows\System32\MsiExec.exe" /I{A}/I{B})", false,
       R"(C:\Windows\System32\MsiExec.exe)", "/X{A}/X{B} /qn /norestart"},
      {"unins000", false, "unins000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The entry carries the key text, the command, the quiet flag, no display name and hklm false;
    // only the command and quiet flag matter here.
    auto parsed = parse_uninstall_command(UninstallEntry{"HKCU\\x", c.command, c.quiet, {}, false});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->program.string(), c.program);
    EXPECT_EQ(parsed->arguments, c.arguments);
  }
  // Empty text, text of spaces only, and a quote that is never closed all give kNoUninstallerText
  // rather than a program.
  for (const std::string bad : {"", "   ", R"("C:\unclosed\u.exe /S)"}) {
    EXPECT_EQ(parse_uninstall_command(UninstallEntry{"HKCU\\x", bad, false, {}, false}).error(),
              kNoUninstallerText)
        << bad;
  }
}

TEST_F(UninstallTest, AnEntryIsReadWithItsQuietCommandFirst) {
  // Both commands are present: the quiet one wins, is trimmed, and sets quiet to true; the display
  // name is trimmed too.
  const std::string both = put_entry("Both", {{"UninstallString", "u.exe"},
                                              {"QuietUninstallString", "  u.exe /S  "},
                                              {"DisplayName", " Both Tools "}});
  // A quiet command of spaces counts as absent, so the plain command is used with quiet false, and
  // a blank display name becomes nullopt.
  const std::string blank_quiet = put_entry(
      "BlankQuiet",
      {{"UninstallString", "u.exe"}, {"QuietUninstallString", "  "}, {"DisplayName", " "}});
  const std::string none = put_entry("NoCommand", {{"DisplayName", "x"}});
  const std::string machine =
      put_entry("Machine", {{"UninstallString", "m.exe"}}, platform::Hive::LocalMachine);

  // The expected entry is (key text, command, quiet, display name, hklm).
  EXPECT_EQ(read_uninstall_entry(a.registry, both),
            (UninstallEntry{both, "u.exe /S", true, "Both Tools", false}));
  EXPECT_EQ(read_uninstall_entry(a.registry, blank_quiet),
            (UninstallEntry{blank_quiet, "u.exe", false, std::nullopt, false}));
  // An entry with no command at all reads as nullopt, just like a key that does not exist.
  EXPECT_EQ(read_uninstall_entry(a.registry, none), std::nullopt);
  EXPECT_EQ(read_uninstall_entry(a.registry, machine)->hklm, true);
  EXPECT_EQ(read_uninstall_entry(a.registry, both + "Missing"), std::nullopt);
}

// ---- placed items -----------------------------------------------------------------------------

TEST_F(UninstallTest, PlacedItemsAreRemovedAsTheyAreWithoutFollowingLinks) {
  // Outside the simulator: a folder and a file that links placed into it point at.
  const fs::path outside = a.tmp / "documents";
  // These files outside the simulator folder must survive: links placed inside the Aircraft folder
  // point at them.
  vm::test::write_file(outside / "keep" / "thesis.txt", "mine");
  vm::test::write_file(outside / "notes.txt", "also mine");
  vm::test::write_file(aircraft / "Ridgeline PA-28" / "objects" / "a.obj", "o");
  // A link nested inside a placed folder; removing the folder must remove this link without
  // entering the folder it points to.
  fs::create_directory_symlink(outside / "keep", aircraft / "Ridgeline PA-28" / "objects" / "link");
  vm::test::write_file(aircraft / "readme.txt", "r");
  fs::create_directory_symlink(outside / "keep", aircraft / "Linked Folder");
  fs::create_symlink(outside / "notes.txt", aircraft / "linked.txt");
  // A dangling link is still a placed item and must be removed, even though following it would
  // find nothing.
  fs::create_symlink(a.tmp / "nowhere", aircraft / "dangling");
  // Not in the record, so it must stay.
  vm::test::write_file(aircraft / "My Own Plane" / "plane.acf", "the user's");

  const InstalledProduct record = zip_record(
      {"Ridgeline PA-28", "readme.txt", "Linked Folder", "linked.txt", "dangling", "already gone"});
  // Runs with the file operations the job uses when none are given.
  ASSERT_TRUE(remove_placed_job(record));

  // The link targets keep their contents, so no link was followed while removing.
  EXPECT_EQ(vm::test::read_file(outside / "keep" / "thesis.txt"), "mine");
  EXPECT_EQ(vm::test::read_file(outside / "notes.txt"), "also mine");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(aircraft))
    left.push_back(e.path().filename().string());
  // Only the user's folder is left: the real folder, the file, both links and the dangling link
  // have all gone.
  EXPECT_EQ(left, std::vector<std::string>{"My Own Plane"});
}

// The removal works from the record's own folder, not from wherever the simulator's pointer file
// says the simulator is now.
TEST_F(UninstallTest, TheItemsGoFromTheRecordsOwnFolderWhereverTheSimulatorIsFoundNow) {
  const fs::path elsewhere = a.tmp / "other" / "X-Plane 12" / "Aircraft";
  const auto place = [&] {
    vm::test::write_file(elsewhere / "Ridgeline PA-28" / "x.acf", "x");
    vm::test::write_file(elsewhere / "user.txt", "the user's");
  };
  InstalledProduct record = zip_record({"Ridgeline PA-28"});
  // The record's folder is outside the simulator folder that the fixture's pointer file names.
  record.target = elsewhere.string();

  // X-Plane is found in another folder now.
  place();
  EXPECT_EQ(remove_placed_job(record), PlacedRemoval::Removed);
  EXPECT_FALSE(fs::exists(elsewhere / "Ridgeline PA-28"));
  EXPECT_TRUE(fs::exists(elsewhere / "user.txt"));

  // The simulator is not found at all.
  place();
  // A simulator id with no folder set up in this fixture; the record's folder is still used.
  record.sim = "msfs2024";
  EXPECT_EQ(remove_placed_job(record), PlacedRemoval::Removed);
  EXPECT_FALSE(fs::exists(elsewhere / "Ridgeline PA-28"));

  // A trailing separator names the same folder.
  place();
  record.target = elsewhere.string() + "/";
  EXPECT_EQ(remove_placed_job(record), PlacedRemoval::Removed);
  EXPECT_FALSE(fs::exists(elsewhere / "Ridgeline PA-28"));

  // The folder is gone, or a folder above it: nothing to remove.
  fs::remove_all(elsewhere);
  record.target = elsewhere.string();
  // A missing record folder is reported as FolderGone, not as an error, so the command can still
  // drop the record.
  EXPECT_EQ(remove_placed_job(record), PlacedRemoval::FolderGone);
  // Here a folder two levels above the record's folder is gone as well; the result is the same.
  fs::remove_all(a.tmp / "other");
  EXPECT_EQ(remove_placed_job(record), PlacedRemoval::FolderGone);
  record.sim = "xp12";
  // A missing folder inside the simulator folder found now is also FolderGone.
  record.target = (aircraft / "General Aviation").string();  // inside the X-Plane found now
  EXPECT_EQ(remove_placed_job(record), PlacedRemoval::FolderGone);

  // A record's folder must be a full path of plain names.
  for (const std::string& bad :
       {std::string("Aircraft"), (xplane / "Aircraft" / ".." / "..").string(),
        (a.tmp / "other" / "." / "Aircraft").string()}) {
    record.target = bad;
    EXPECT_EQ(remove_placed_job(record).error(),
              "the install record's folder " + bad +
                  " is not a full path, so the Manager removes nothing from it");
  }
}

TEST_F(UninstallTest, ARecordNamingAnythingButPlainItemsIsRefusedWithNothingRemoved) {
  vm::test::write_file(aircraft / "a.txt", "a");
  vm::test::write_file(aircraft / "b.txt", "b");
  vm::test::write_file(a.tmp / "x", "outside");
  // Every name other than a plain single item is refused: parent and current markers, empty text,
  // separators of either kind, absolute or drive-relative paths, a name with a colon, names of
  // dots and spaces, an embedded NUL, and the two reserved prefixes.
  const std::vector<std::string> bad = {"..",
                                        ".",
                                        "",
                                        "../x",
                                        "a/b",
                                        "a\\b",
                                        (a.tmp / "x").string(),
                                        "C:x",
                                        "C:\\x",
                                        "a.txt:stream",
                                        "...",
                                        ". .",
                                        std::string("b.txt\0x", 7),
                                        ".velmora-staging-x",
                                        ".velmora-replaced-a.txt"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    // The bad name sits between two good ones, so this also checks that the whole list is vetted
    // before the first removal.
    EXPECT_EQ(remove_placed_job(zip_record({"a.txt", name, "b.txt"})).error(),
              "the install record names something the Manager will not touch (" + name + ")");
  }
  // a.txt comes before the bad name in every list, and it is still here, so nothing is removed
  // until every name has passed.
  EXPECT_TRUE(fs::exists(aircraft / "a.txt")) << "nothing before the unfit name goes";
  EXPECT_TRUE(fs::exists(aircraft / "b.txt"));
  EXPECT_TRUE(fs::exists(a.tmp / "x"));
}

TEST_F(UninstallTest, ALinkInPlaceOfTheRecordsFolderIsNotFollowed) {
  const fs::path outside = a.tmp / "documents";
  vm::test::write_file(outside / "Ridgeline PA-28" / "x.acf", "mine");

  // Inside the simulator folder found now: the walk down from it refuses the link.
  fs::create_directory_symlink(outside, xplane / "Custom Scenery");
  InstalledProduct inside = zip_record({"Ridgeline PA-28"});
  inside.target = (xplane / "Custom Scenery").string();
  EXPECT_EQ(remove_placed_job(inside).error(),
            "the install record's folder " + inside.target.value() +
                " is not inside the X-Plane 12 folder, so the Manager removes nothing from it");

  // Anywhere else: the record's folder itself is never opened through a link, nor is a file
  // taken for it.
  const fs::path other = a.tmp / "other X-Plane";
  fs::create_directories(other);
  // Outside any simulator folder, a record's folder that is itself a link gets its own error.
  fs::create_directory_symlink(outside, other / "Aircraft");
  InstalledProduct linked = zip_record({"Ridgeline PA-28"});
  linked.target = (other / "Aircraft").string();
  EXPECT_EQ(remove_placed_job(linked).error(),
            "the install record's folder " + linked.target.value() +
                " is a link, and the Manager removes nothing through a link");
  // A regular file where the record's folder should be is refused too, and nothing behind it is
  // touched.
  vm::test::write_file(other / "Custom Scenery", "a file");
  linked.target = (other / "Custom Scenery").string();
  EXPECT_EQ(remove_placed_job(linked).error(),
            "the install record's folder " + linked.target.value() +
                " is not a folder, so the Manager removes nothing from it");
  // After all three refusals the file the links led to is unchanged.
  EXPECT_EQ(vm::test::read_file(outside / "Ridgeline PA-28" / "x.acf"), "mine");

  // The folders above the record's folder are the user's layout and are followed: a simulator
  // kept on another disk behind a link.
  fs::create_directory_symlink(a.tmp / "disk", a.tmp / "linked X-Plane");
  vm::test::write_file(a.tmp / "disk" / "Aircraft" / "Ridgeline PA-28" / "x.acf", "x");
  linked.target = (a.tmp / "linked X-Plane" / "Aircraft").string();
  EXPECT_EQ(remove_placed_job(linked), PlacedRemoval::Removed);
  EXPECT_FALSE(fs::exists(a.tmp / "disk" / "Aircraft" / "Ridgeline PA-28"));
}

// Swaps the folder `real` for a link to `elsewhere` as the first placed item is removed.
class SwapOnFirstRemoval final : public FsOps {
 public:
  SwapOnFirstRemoval(fs::path real, fs::path elsewhere)
      : real_(std::move(real)), elsewhere_(std::move(elsewhere)) {}
  std::expected<void, std::string> create_dirs(const fs::path& dir) override {
    return real_fs_ops().create_dirs(dir);
  }
  std::expected<void, std::string> rename(const fs::path& from, const fs::path& to) override {
    return real_fs_ops().rename(from, to);
  }
  std::expected<void, std::string> remove_all(const fs::path& p) override {
    return real_fs_ops().remove_all(p);
  }
  std::expected<void, std::string> remove_in(int dir_fd, const std::string& name) override {
    // swapped_ makes the swap happen once, on the first removal only; later removals just pass
    // through.
    if (!swapped_) {
      swapped_ = true;
      fs::rename(real_, real_.string() + ".moved");
      fs::create_directory_symlink(elsewhere_, real_);
    }
    // Runs after the swap, in the same directory descriptor the caller opened before it.
    return real_fs_ops().remove_in(dir_fd, name);
  }
  bool exists(const fs::path& p) override { return real_fs_ops().exists(p); }

 private:
  fs::path real_;
  fs::path elsewhere_;
  bool swapped_ = false;
};

TEST_F(UninstallTest, AFolderOnTheWaySwappedForALinkNeverLeadsTheRemovalOutside) {
  // The record's folder lies two levels below the simulator folder.
  const fs::path group = aircraft / "General Aviation";
  InstalledProduct record = zip_record({"Ridgeline PA-28", "readme.txt"});
  record.target = group.string();
  // Puts the two placed items and one file of the user's into a folder.
  const auto place = [&](const fs::path& folder) {
    vm::test::write_file(folder / "Ridgeline PA-28" / "a.acf", "a");
    vm::test::write_file(folder / "readme.txt", "r");
    vm::test::write_file(folder / "user.txt", "the user's");
  };
  // Lists a folder's entries by name, as a set so the order does not matter.
  const auto names = [](const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) found.insert(e.path().filename());
    return found;
  };
  const fs::path outside = a.tmp / "documents";
  // An identical layout outside, so any removal through a link would show up here.
  place(outside / "General Aviation");

  // As installed: exactly the placed items go.
  place(group);
  ASSERT_TRUE(upsert_installed(record));
  ASSERT_TRUE(uninstall("ridgeline-pa28").has_value());
  // Only the user's file is left after a normal uninstall.
  EXPECT_EQ(names(group), std::set<std::string>{"user.txt"});

  // "Aircraft" swapped for a link to a folder outside before the command: it refuses.
  place(group);
  ASSERT_TRUE(upsert_installed(record));
  // Aircraft is moved aside and a link to the outside folder takes its name, before the command
  // starts.
  fs::rename(aircraft, xplane / "Aircraft.moved");
  fs::create_directory_symlink(outside, aircraft);
  // The walk from the simulator folder reaches the link and refuses it, so this comes back as an
  // "io" command error.
  EXPECT_EQ(uninstall("ridgeline-pa28").error(),
            command_error("io", "the install record's folder " + group.string() +
                                    " is not inside the X-Plane 12 folder, so the Manager "
                                    "removes nothing from it"));
  // Neither the outside copy nor the moved real folder lost anything, and the record stays for a
  // later try.
  EXPECT_EQ(names(outside / "General Aviation"),
            (std::set<std::string>{"Ridgeline PA-28", "readme.txt", "user.txt"}));
  EXPECT_EQ(names(xplane / "Aircraft.moved" / "General Aviation"),
            (std::set<std::string>{"Ridgeline PA-28", "readme.txt", "user.txt"}));
  EXPECT_TRUE(find_installed("ridgeline-pa28").has_value());

  // Swapped while the items are being removed: the rest still go from the folder that was
  // checked, none from outside.
  fs::remove(aircraft);
  fs::rename(xplane / "Aircraft.moved", aircraft);
  SwapOnFirstRemoval swap(aircraft, outside);
  // The job is called directly with the swapping operations, so the swap happens partway through
  // the removal.
  ASSERT_TRUE(remove_placed_job(record, swap));
  // Both placed items went from the real folder, which now lives at Aircraft.moved...
  EXPECT_EQ(names(xplane / "Aircraft.moved" / "General Aviation"),
            std::set<std::string>{"user.txt"});
  // ...and the outside folder, which the link at the old path leads to, kept every item.
  EXPECT_EQ(names(outside / "General Aviation"),
            (std::set<std::string>{"Ridgeline PA-28", "readme.txt", "user.txt"}));
  EXPECT_EQ(vm::test::read_file(outside / "General Aviation" / "readme.txt"), "r");
}

TEST_F(UninstallTest, AFailedRemovalStopsWithEarlierItemsGoneAndTheRecordKept) {
  vm::test::write_file(aircraft / "first.txt", "1");
  vm::test::write_file(aircraft / "Second" / "x", "2");
  vm::test::write_file(aircraft / "third.txt", "3");
  const InstalledProduct record = zip_record({"first.txt", "Second", "third.txt"});
  // As the expectations show, the first removal succeeds and the second fails with the given
  // message.
  FaultyFsOps faulty(real_fs_ops(), 2, "Device or resource busy (os error 16)");
  // A "busy" failure gets the hint about the simulator running; the failing item's full path is
  // named.
  EXPECT_EQ(remove_placed_job(record, faulty).error(),
            "could not remove " + (aircraft / "Second").string() +
                ": Device or resource busy (os error 16) (is the simulator running?)");
  // Items are removed in record order and the job stops at the first failure: first.txt is gone,
  // Second and third.txt stay.
  EXPECT_FALSE(fs::exists(aircraft / "first.txt"));
  EXPECT_TRUE(fs::exists(aircraft / "Second" / "x"));
  EXPECT_TRUE(fs::exists(aircraft / "third.txt"));

  // Here Second is removed and third.txt fails with "Permission denied"; that message gets no hint
  // about the simulator.
  FaultyFsOps on_file(real_fs_ops(), 2, "Permission denied (os error 13)");
  EXPECT_EQ(remove_placed_job(zip_record({"Second", "third.txt"}), on_file).error(),
            "could not remove " + (aircraft / "third.txt").string() +
                ": Permission denied (os error 13)");
}

// ---- the command: records ---------------------------------------------------------------------

TEST_F(UninstallTest, AZipProductsItemsGoAndItsRecordWithThem) {
  vm::test::write_file(aircraft / "Ridgeline PA-28" / "a.acf", "a");
  vm::test::write_file(aircraft / "user.txt", "the user's");
  ASSERT_TRUE(upsert_installed(zip_record({"Ridgeline PA-28"})));
  auto outcome = uninstall("ridgeline-pa28");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // For a zip product the outcome says removed, no window opened, and no note.
  EXPECT_EQ(Json(*outcome).dump(),
            R"({"slug":"ridgeline-pa28","kind":"zip","removed":true,"opened_windows":false,)"
            R"("note":null})");
  EXPECT_FALSE(fs::exists(aircraft / "Ridgeline PA-28"));
  EXPECT_TRUE(fs::exists(aircraft / "user.txt"));
  EXPECT_EQ(find_installed("ridgeline-pa28"), std::nullopt);
  EXPECT_NE(a.log_text().find("INFO  uninstall ridgeline-pa28: zip removed\n"), std::string::npos);
  // The command leaves no slot behind in the state's map of installs.
  EXPECT_TRUE(a.state->installs.copy().empty());

  // The record was dropped, so a second uninstall finds nothing to uninstall.
  const auto again = uninstall("ridgeline-pa28");
  EXPECT_EQ(again.error(),
            command_error("io", "that product is not recorded as installed on this PC"));
}

TEST_F(UninstallTest, AZipProductWhoseFolderIsGoneLosesItsRecordWithNothingRemoved) {
  InstalledProduct record = zip_record({"Ridgeline PA-28"});
  // The record's folder does not exist, so the job reports FolderGone.
  record.target = (a.tmp / "old X-Plane" / "Aircraft").string();
  ASSERT_TRUE(upsert_installed(record));
  auto outcome = uninstall("ridgeline-pa28");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // Success with removed false: the record is dropped anyway, and the log says why.
  EXPECT_EQ(Json(*outcome).dump(),
            R"({"slug":"ridgeline-pa28","kind":"zip","removed":false,"opened_windows":false,)"
            R"("note":null})");
  EXPECT_EQ(find_installed("ridgeline-pa28"), std::nullopt);
  EXPECT_NE(a.log_text().find("INFO  uninstall ridgeline-pa28: " + *record.target +
                              " no longer exists, so nothing was removed; record dropped\n"),
            std::string::npos);
}

TEST_F(UninstallTest, ASetupProgramsEntriesRunTheirUninstallersInOrder) {
  // A quiet command is run as written: the record's quiet_args are not added to it, and "never
  // used" shows the plain command is ignored.
  const std::string quiet_key = put_entry(
      "KestrelQuiet", {{"DisplayName", "Kestrel Bay Airports"},
                       {"QuietUninstallString",
                        "\"" + uninstaller("quiet", "KestrelQuiet").string() + "\" /VERYSILENT"},
                       {"UninstallString", "never used"}});
  // Not quiet: the record's quiet arguments are added; it ends with a failing code but its entry
  // is gone, which counts.
  const std::string plain_key = put_entry(
      "KestrelPlain",
      {{"UninstallString", uninstaller("plain", "KestrelPlain", 5).string() + " /LOG=\"u.log\""}});
  // A key text with no key behind it; it is logged as already gone and skipped.
  const std::string gone_key =
      uninstall_key_text(platform::Hive::CurrentUser, kUninstallPath, "KestrelGone");
  // Keys are handled in this order: quiet, gone, plain.
  InstalledProduct record = installer_record({quiet_key, gone_key, plain_key});
  // The record's quiet arguments are trimmed and appended to a non-quiet command; their quotes
  // group "C:\Kestrel Bay" into one argument.
  record.quiet_args = "  /S /D=\"C:\\Kestrel Bay\"  ";
  // The app named here is not among the running processes, so the open-program check lets the
  // command go on.
  record.app = "KestrelBayConfigurator";
  ASSERT_TRUE(upsert_installed(record));

  auto outcome = uninstall("kestrel-bay-airports");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // The outcome is (slug, kind, removed, opened_windows, note).
  EXPECT_EQ(*outcome, (UninstallOutcome{"kestrel-bay-airports", "installer", true, false, {}}));
  EXPECT_EQ(read_args(a.fixture_dir() / "quiet-args"), std::vector<std::string>{"/VERYSILENT"});
  // The quotes in /LOG="u.log" are taken off by the argument split, and the quiet arguments follow
  // the entry's own.
  EXPECT_EQ(read_args(a.fixture_dir() / "plain-args"),
            (std::vector<std::string>{"/LOG=u.log", "/S", "/D=C:\\Kestrel Bay"}));
  EXPECT_FALSE(a.key_exists(quiet_key));
  EXPECT_FALSE(a.key_exists(plain_key));
  EXPECT_EQ(find_installed("kestrel-bay-airports"), std::nullopt);

  const std::string log = a.log_text();
  // The log names an uninstaller by its DisplayName when the entry has one...
  EXPECT_NE(log.find("INFO  uninstall kestrel-bay-airports: running the uninstaller of Kestrel "
                     "Bay Airports: " +
                     uninstaller("quiet", "KestrelQuiet").string() + " /VERYSILENT\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO  uninstall kestrel-bay-airports: " + gone_key + " is already gone\n"),
            std::string::npos);
  // ...and by its key text when it has none.
  EXPECT_NE(log.find("INFO  uninstall kestrel-bay-airports: running the uninstaller of " +
                     plain_key + ": "),
            std::string::npos);
  // The count covers the two uninstallers that ran; the entry that was already gone is not
  // counted.
  EXPECT_NE(log.find("INFO  uninstall kestrel-bay-airports: 2 uninstaller(s) ran and their "
                     "entries are gone\n"),
            std::string::npos);
}

TEST_F(UninstallTest, AnUninstallerThatLeavesItsEntryFailsAndKeepsTheRecord) {
  // The uninstaller exits 0 but keeps its entry.
  const std::string key = put_entry(
      "Stubborn", {{"DisplayName", "Stubborn Tool"},
                   {"UninstallString", uninstaller("stubborn", "Stubborn", 0, false).string()}});
  ASSERT_TRUE(upsert_installed(installer_record({key})));
  // Exit code 0 is not enough: after the entry-gone wait the entry is still there, so the command
  // fails with an "io" error and the code in its message.
  EXPECT_EQ(uninstall("kestrel-bay-airports").error(),
            command_error("io",
                          "the uninstaller of Stubborn Tool ended (code 0) but its entry in Apps "
                          "and features is still there"));
  EXPECT_TRUE(find_installed("kestrel-bay-airports").has_value());
}

TEST_F(UninstallTest, AMachineWideEntryAsksForElevationAtOnce) {
  // The scripted elevation declines every request.
  platform::ScriptedElevation elevation(platform::ScriptedElevation::Answer::Decline);
  SetupFacilities f = setup_facilities();
  f.elevation = &elevation;
  // Elevation stays in force for this test only; the other facilities are copied from the current
  // ones.
  ScopedSetupFacilities scoped(f);
  const fs::path program = uninstaller("machine", "Machine");
  const std::string key = put_entry("Machine", {{"UninstallString", program.string() + " /S"}},
                                    platform::Hive::LocalMachine);
  ASSERT_TRUE(upsert_installed(installer_record({key})));

  // A declined elevation ends the command as "cancelled" with the record kept.
  EXPECT_EQ(uninstall("kestrel-bay-airports").error(), command_error("cancelled", "cancelled"));
  // Exactly one request was made, for the uninstaller's program with its argument text kept whole.
  ASSERT_EQ(elevation.requests().size(), 1u);
  EXPECT_EQ(elevation.requests()[0].program, program);
  EXPECT_EQ(elevation.requests()[0].raw_arguments, "/S");
  // The args file is missing, so after the decline nothing ran without elevation.
  EXPECT_FALSE(fs::exists(a.fixture_dir() / "machine-args")) << "nothing ran unelevated";
  EXPECT_TRUE(find_installed("kestrel-bay-airports").has_value());

  // Without elevation on this system the uninstaller cannot start.
  set_setup_facilities(SetupFacilities{.entry_gone_limit = 300ms, .entry_gone_pause = 50ms});
  EXPECT_EQ(uninstall("kestrel-bay-airports").error().message,
            "the uninstaller could not be started: The requested operation requires elevation, and "
            "this system cannot start programs with administrator rights (os error 740)");
}

TEST_F(UninstallTest, ARunningProgramOrARunningUninstallStopsTheCommand) {
  const std::string key = put_entry("K", {{"UninstallString", uninstaller("k", "K").string()}});
  InstalledProduct record = installer_record({key});
  record.app = "KestrelBayConfigurator";
  ASSERT_TRUE(upsert_installed(record));
  // A running process whose name is the record's app name plus ".exe" stops the command before
  // anything runs.
  a.processes.set({"KestrelBayConfigurator.exe"});
  EXPECT_EQ(uninstall("kestrel-bay-airports").error(),
            command_error("io", "KestrelBayConfigurator is open; close it before removing it"));
  a.processes.set({});

  // A slot for this slug in the state's installs map, with no running job behind it, counts as an
  // install in progress.
  a.state->installs.update([](auto& m) { m.emplace("kestrel-bay-airports", nullptr); });
  EXPECT_EQ(uninstall("kestrel-bay-airports").error(),
            command_error("invalid", "that product is being installed right now"));
  // The refused command leaves that slot as it found it, and the entry was never touched.
  EXPECT_EQ(a.state->installs.copy().size(), 1u) << "the running one keeps its slot";
  EXPECT_TRUE(a.key_exists(key));
}

TEST_F(UninstallTest, WithoutAKnownUninstallerAppsAndFeaturesOpens) {
  // A record with no uninstall keys.
  ASSERT_TRUE(upsert_installed(installer_record({})));
  auto outcome = uninstall("kestrel-bay-airports");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(Json(*outcome).dump(),
            R"({"slug":"kestrel-bay-airports","kind":"installer","removed":false,)"
            R"("opened_windows":true,"note":null})");
  // Apps and features is opened through the settings URI, and the record is dropped with Windows
  // left to do the uninstall.
  EXPECT_EQ(a.opener.opened(), std::vector<std::string>{"ms-settings:appsfeatures"});
  EXPECT_EQ(find_installed("kestrel-bay-airports"), std::nullopt);
  EXPECT_NE(a.log_text().find("INFO  uninstall kestrel-bay-airports: installer record dropped; "
                              "Windows owns the uninstall\n"),
            std::string::npos);

  // Opening it can fail: no error, only the outcome says so.
  InstalledProduct other = installer_record({});
  // The outcome reports the record's own kind.
  other.kind = "bundle";
  ASSERT_TRUE(upsert_installed(other));
  // When the opener fails, the command still succeeds; only opened_windows false shows it.
  a.opener.fail = true;
  EXPECT_EQ(*uninstall("kestrel-bay-airports"),
            (UninstallOutcome{"kestrel-bay-airports", "bundle", false, false, {}}));
}

// ---- the command: companion apps --------------------------------------------------------------

class CompanionUninstallTest : public UninstallTest {
 protected:
  // Sets up a library that lists "halvex" with a feed install source, a program folder for it, and
  // an "app" record pointing at that folder, so the command treats it as a companion app.
  CompanionUninstallTest() {
    source = shop::InstallSource{"feed", "https://downloads.velmora.shop/feed/halvex/latest.json",
                                 "Halvex", "Halvex"};
    shop::LibraryItem item;
    item.product.slug = "halvex";
    item.product.title = "Halvex";
    item.install = source;
    auto library = std::make_shared<shop::Library>();
    library->items = {item};
    // The library goes into the state's cache, where the command can look the app up.
    a.state->library_cache.update([&](auto& cache) { cache = library; });
    folder = a.programs() / "Halvex";
    fs::create_directories(folder);
    InstalledProduct record;
    record.slug = "halvex";
    record.version = "3.1.0";
    record.kind = "app";
    record.target = folder.string();
    record.path = "installed in " + folder.string();
    EXPECT_TRUE(upsert_installed(record));
  }
  // Every app entry gets DisplayVersion 3.1.0 and InstallLocation set to the app's folder,
  // overwriting any values the caller passed for those two names.
  void put_app_entry(std::map<std::string, std::string> more = {}) {
    more["DisplayVersion"] = "3.1.0";
    more["InstallLocation"] = folder.string();
    put_entry("Halvex", more);
  }
  std::string app_key() const {
    return uninstall_key_text(platform::Hive::CurrentUser, kUninstallPath, "Halvex");
  }

  // Whether a keeper pass has ended (an "apps-state" that is no longer busy) within a minute.
  bool keeper_pass_ended() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
      for (const Json& s : a.shell.payloads("apps-state")) {
        if (s["busy"] == false) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }

  shop::InstallSource source;
  fs::path folder;
};

TEST_F(CompanionUninstallTest, TheAppsOwnUninstallerRemovesItAndItsRecord) {
  // The uninstaller removes the app's folder too.
  const fs::path program = a.tmp / "programs" / "halvex" / "unins000.exe";
  // This uninstaller removes both its entry and the app's folder, so the command leaves no note.
  write_script(program, "#!/bin/sh\nrm -rf \"" + key_folder("Halvex").string() + "\" \"" +
                            folder.string() + "\"\nexit 0\n");
  put_app_entry({{"UninstallString", "\"" + program.string() + "\" /S"}});

  auto outcome = uninstall("halvex");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, (UninstallOutcome{"halvex", "app", true, false, {}}));
  EXPECT_EQ(find_installed("halvex"), std::nullopt);
  const std::string log = a.log_text();
  // The log uses the library title, Halvex, and the program with its argument text.
  EXPECT_NE(log.find("INFO  uninstall Halvex: running " + program.string() + " /S\n"),
            std::string::npos)
      << log;
  // On success the log gives the version, the folder and the exit code.
  EXPECT_NE(
      log.find("INFO  uninstall Halvex: 3.1.0 removed from " + folder.string() + " (code 0)\n"),
      std::string::npos);

  // The keeper's refresh runs once the uninstall has let go of `operation_lock`: its pass (with
  // nobody signed in) ends with an empty, unchecked list, rather than finding the lock taken and
  // doing nothing (which sends no "apps-state").
  ASSERT_TRUE(keeper_pass_ended()) << "no keeper pass after the uninstall";
  // With nobody signed in, the keeper's pass ends with an empty, unchecked list.
  const AppsState after = copy_apps_state(a.state->apps);
  EXPECT_FALSE(after.busy);
  EXPECT_FALSE(after.checked_at);
  EXPECT_TRUE(after.apps.empty());
}

// With a command in line for `operation_lock` behind the uninstall, the keeper's refresh waits its
// turn behind that command and then runs its pass, rather than finding the lock taken and skipping.
TEST_F(CompanionUninstallTest, TheKeepersRefreshWaitsItsTurnBehindCommandsInLine) {
  put_app_entry({{"UninstallString", "\"" + uninstaller("halvex", "Halvex").string() + "\""}});
  // waiting() counts the threads queued for the lock, and in_line polls until it equals n or 60
  // seconds pass.
  OneLock& lock = a.state->operation_lock;
  const auto in_line = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lock.waiting() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  // The test holds the lock first, so the uninstall must queue; the optional lets reset() release
  // it later.
  std::optional<OneLock::Permit> held(lock.acquire());
  std::expected<UninstallOutcome, CommandError> outcome;
  // The uninstall thread writes `outcome`, which the main thread reads only after join().
  std::thread uninstalling([&] { outcome = uninstall("halvex"); });
  ASSERT_TRUE(in_line(1));
  std::promise<void> other_may_end;
  // The future is moved into the lambda, so the other command keeps its permit until set_value is
  // called.
  std::thread other([&, go = other_may_end.get_future()] {
    const OneLock::Permit permit = lock.acquire();
    go.wait();
  });
  // Two in line, in order: the uninstall, then the other command.
  ASSERT_TRUE(in_line(2));
  held.reset();
  uninstalling.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_TRUE(outcome->removed);

  // The other command has the permit now, and the refresh waits behind it.
  EXPECT_TRUE(in_line(1)) << lock.waiting() << " in line";
  // No keeper pass has run yet, since it cannot get the lock.
  EXPECT_TRUE(a.shell.payloads("apps-state").empty());
  other_may_end.set_value();
  other.join();
  ASSERT_TRUE(keeper_pass_ended()) << "no keeper pass after the uninstall";
  EXPECT_FALSE(copy_apps_state(a.state->apps).busy);
  // Once every holder is done the lock is free: the refresh released it after its pass.
  EXPECT_TRUE(lock.try_acquire().has_value());
}

TEST_F(CompanionUninstallTest, WithoutAnEntryCommandItsUninstallScriptRunsFromACopy) {
  // The entry has no UninstallString, so the command looks for uninstall.ps1 in the app's folder.
  put_app_entry();
  // A script that removes the entry but not the folder it runs from.
  vm::test::write_file(folder / "uninstall.ps1",
                       "printf '%s\\0' \"$@\" > \"" + (a.fixture_dir() / "ps1-args").string() +
                           "\"\nrm -rf \"" + key_folder("Halvex").string() + "\"\n");
  fs::create_directories(a.fixture_dir());

  auto outcome = uninstall("halvex");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // The entry is gone but the folder stays, so the uninstall succeeds with this note.
  const std::string note = "its folder " + folder.string() +
                           " could not be removed completely, so something in it was open; "
                           "delete what is left by hand";
  EXPECT_EQ(*outcome, (UninstallOutcome{"halvex", "app", true, false, note}));
  // The script is copied into the temporary folder and run from there, and the copy is still there
  // afterwards.
  const fs::path copy = a.tmp / "tmp" / "velmora-manager-uninstall-Halvex.ps1";
  EXPECT_EQ(vm::test::read_file(copy), vm::test::read_file(folder / "uninstall.ps1"))
      << "the copy stays";
  const std::string log = a.log_text();
  // The copy is run with PowerShell using -NoProfile, -ExecutionPolicy Bypass and -File, with its
  // path in quotes.
  EXPECT_NE(log.find("INFO  uninstall Halvex: running " + platform::powershell_exe_path().string() +
                     " -NoProfile -ExecutionPolicy Bypass -File \"" + copy.string() + "\"\n"),
            std::string::npos)
      << log;
  // The log line for this path adds "folder left behind" after the exit code.
  EXPECT_NE(log.find("removed from " + folder.string() + " (code 0, folder left behind)\n"),
            std::string::npos);
  EXPECT_EQ(find_installed("halvex"), std::nullopt);
}

TEST_F(CompanionUninstallTest, AnUninstallScriptThatIsNoRegularFileIsNeitherCopiedNorWaitedOn) {
  put_app_entry();
  const fs::path script = folder / "uninstall.ps1";
  const fs::path fifo = a.tmp / "fifo.ps1";
  vm::test::make_fifo(fifo);
  // Each case puts something other than a regular file at the script's path.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a FIFO", [&] { vm::test::make_fifo(script); }},
      {"a link to a FIFO", [&] { fs::create_symlink(fifo, script); }},
      {"a folder", [&] { fs::create_directories(script); }},
      {"a socket", [&] { vm::test::make_socket(script); }},
  };
  const fs::path copy = a.tmp / "tmp" / "velmora-manager-uninstall-Halvex.ps1";
  for (const auto& [label, put] : cases) {
    SCOPED_TRACE(label);
    // Each case starts from no script and no copy.
    fs::remove_all(script);
    fs::remove(copy);
    put();
    // For the link case the object to watch is the FIFO the link points to; otherwise it is the
    // script path itself.
    const fs::path waited_on = fs::is_symlink(script) ? fifo : script;
    // The command runs through without_waiting_on on that object, so a command that opened a FIFO
    // to read it cannot block this test.
    const auto outcome =
        vm::test::without_waiting_on(waited_on, [&] { return uninstall("halvex"); });
    ASSERT_FALSE(outcome.has_value());
    // Each kind is treated as no script at all: no copy is made, the same "io" error as a missing
    // uninstaller comes back, and the record stays.
    EXPECT_EQ(outcome.error(),
              command_error("io", "Halvex has no uninstaller in Apps and features and none in " +
                                      folder.string() + "; delete that folder by hand"));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(find_installed("halvex").has_value());
  }
}

TEST_F(CompanionUninstallTest, AnAppThatIsOpenMissingOrWithoutUninstallerStays) {
  // The record exists but there is no entry, so the app counts as not installed.
  EXPECT_EQ(uninstall("halvex").error(), command_error("io", "Halvex is not installed on this PC"));
  put_app_entry();
  // A running halvex.exe counts as the app being open.
  a.processes.set({"halvex.exe"});
  EXPECT_EQ(uninstall("halvex").error(),
            command_error("io", "Halvex is open; close it before removing it"));
  a.processes.set({});
  // An entry with no command and no script in the folder: the user is told to delete the folder by
  // hand.
  EXPECT_EQ(uninstall("halvex").error(),
            command_error("io", "Halvex has no uninstaller in Apps and features and none in " +
                                    folder.string() + "; delete that folder by hand"));
  // A script copy never goes through a link left in the temporary folder.
  vm::test::write_file(folder / "uninstall.ps1", "printf 1602 > \"$VELMORA_EXIT_CODE_FILE\"\n");
  const fs::path victim = a.tmp / "victim.txt";
  vm::test::write_file(victim, "keep me");
  // A link planted where the copy will go, pointing at a file outside.
  fs::create_symlink(victim, a.tmp / "tmp" / "velmora-manager-uninstall-Halvex.ps1");
  EXPECT_EQ(uninstall("halvex").error(), command_error("cancelled", "cancelled"));
  // The copy did not write through the planted link, so the file it points to still has its
  // contents, and the record stays.
  EXPECT_EQ(vm::test::read_file(victim), "keep me");
  EXPECT_TRUE(find_installed("halvex").has_value());
}

}  // namespace
}  // namespace vm::install
