// Apps-and-features entries read from the registry emulation, written by the fixture script as a
// setup program would, and the app-name rules.
#include "install/arp.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/app_names.hpp"
#include "platform/linux/registry_store.hpp"
#include "support/temp_dir.hpp"

// Declared here so posix_spawn can give the script this test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vm::platform::Hive;
using vm::platform::RegistryValue;

// The three Uninstall roots as key text: a four-letter hive name, a backslash and a path that ends
// in a backslash, so an entry's key name can be appended directly.
const std::string kHkcu = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kHklm = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kHklm32 =
    "HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Each test gets a fresh temporary folder and a RegistryStore rooted inside it, so both the
// fixture script and this process read and write the same store.
class ArpTest : public ::testing::Test {
 protected:
  // Runs tools/fixtures/reg-write.sh as its own process; its exit status.
  int reg_write(const std::vector<std::string>& args) {
    // argv[0] is the script path. "--root" points the script at this test's store, so what it
    // writes is what list_uninstall_keys later reads.
    std::vector<std::string> argv = {script, "--root", store.root().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    // posix_spawn takes non-const char pointers, so the pointers go to each string's own buffer.
    // argv stays alive until the child has been spawned.
    for (std::string& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so the script runs by its full path. A spawn failure
    // becomes -1, which never equals an exit status.
    if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, ptrs.data(), environ) != 0) return -1;
    int status = 0;
    // A failed wait or a child killed by a signal also gives -1, so a caller's check for 0 fails
    // in every one of these cases.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // An entry as a setup program leaves it, written by this process.
  void entry(Hive hive, const std::string& key, const std::string& name,
             std::optional<std::string> location) {
    // Drops the hive name and its backslash, for example "HKCU\Software\..." becomes
    // "Software\...". This works because both HKCU and HKLM are four letters.
    const std::string path = key.substr(5) + name;  // without "HKxx\"
    // A failed ASSERT here returns only from this helper. The calling test keeps running, but it
    // is already marked as failed.
    ASSERT_TRUE(store.create_key(hive, path));
    // DisplayName is set to the key name itself.
    ASSERT_TRUE(store.write_value(hive, path, "DisplayName", RegistryValue::string(name)));
    if (location) {
      ASSERT_TRUE(
          store.write_value(hive, path, "InstallLocation", RegistryValue::string(*location)));
    }
  }

  // Creates every missing level and does not fail if the folder already exists.
  fs::path folder(const std::string& rel) {
    fs::create_directories(tmp / rel);
    return tmp / rel;
  }

  vm::test::TempDir tmp;
  // Declared after tmp, so tmp is constructed first and its path can be used for the store root.
  vm::platform::RegistryStore store{tmp / "registry"};
  std::string script = std::string(VELMORA_SOURCE_DIR) + "/tools/fixtures/reg-write.sh";
};

TEST_F(ArpTest, ListsTheEntriesOfTheThreeRootsByKeyText) {
  // Nothing has been written yet, so there is no store on disk; the result is an empty set, not an
  // error.
  EXPECT_TRUE(vm::install::list_uninstall_keys(store).empty());  // no store at all

  // Written by the fixture script, as a setup program run in a test would.
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const std::string uninstall32 =
      "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  // Zeta has only a DisplayVersion and Old Tool only a dword. A key is listed whatever values it
  // holds.
  ASSERT_EQ(reg_write({"HKCU", uninstall + "alpha", "DisplayName", "sz", "Alpha"}), 0);
  ASSERT_EQ(reg_write({"HKCU", uninstall + "Zeta", "DisplayVersion", "sz", "1.0"}), 0);
  // The same key name under the 64-bit root and the WOW6432Node root gives two separate entries.
  ASSERT_EQ(reg_write({"HKLM", uninstall + "{0A1B-64}", "DisplayName", "sz", "Both views"}), 0);
  ASSERT_EQ(reg_write({"HKLM", uninstall32 + "{0A1B-64}", "DisplayName", "sz", "Both views"}), 0);
  ASSERT_EQ(reg_write({"HKLM", uninstall32 + "Old Tool", "EstimatedSize", "dword", "20480"}), 0);
  // Not under a root that is read.
  ASSERT_EQ(reg_write({"HKCU", uninstall32 + "NotRead", "DisplayName", "sz", "x"}), 0);
  ASSERT_EQ(reg_write({"HKLM", "Software\\Other\\Uninstall\\NotRead", "DisplayName", "sz", "x"}),
            0);
  // A nested key is not an entry of its own.
  ASSERT_EQ(reg_write({"HKCU", uninstall + "alpha\\Nested", "DisplayName", "sz", "x"}), 0);

  // The set already sorts by byte value. Copying it to a vector checks that exact order: HKCU
  // before HKLM, "Microsoft" before "WOW6432Node" ('M' 0x4D < 'W' 0x57), "Old Tool" before
  // "{0A1B-64}" ('O' 0x4F < '{' 0x7B).
  const std::set<std::string> keys = vm::install::list_uninstall_keys(store);
  const std::vector<std::string> listed(keys.begin(), keys.end());
  EXPECT_EQ(listed, (std::vector<std::string>{
                        kHkcu + "Zeta",  // byte order: upper case before lower case
                        kHkcu + "alpha",
                        kHklm + "{0A1B-64}",
                        kHklm32 + "Old Tool",
                        kHklm32 + "{0A1B-64}",
                    }));

  // keys is the snapshot taken before this write, so only the key added now counts as new.
  ASSERT_EQ(reg_write({"HKLM", uninstall32 + "New Setup", "DisplayName", "sz", "New"}), 0);
  EXPECT_EQ(vm::install::new_uninstall_entries(store, keys),
            std::vector<std::string>{kHklm32 + "New Setup"});
  // A snapshot taken just now leaves nothing new.
  EXPECT_TRUE(
      vm::install::new_uninstall_entries(store, vm::install::list_uninstall_keys(store)).empty());
}

TEST_F(ArpTest, KeyTextsOpenOnlyWithAnExactHiveName) {
  entry(Hive::CurrentUser, kHkcu, "FooApp", std::nullopt);
  entry(Hive::LocalMachine, kHklm32, "{GUID}", std::nullopt);
  struct Case {
    std::string text;
    bool opens;
  };
  // The hive name must be exactly "HKCU" or "HKLM" in upper case, while the rest of the path
  // matches in any case. "HKU", the long hive name, an empty path segment and a bare hive are all
  // refused. FooApp exists only under HKCU, so it does not open under HKLM.
  for (const Case& c : std::vector<Case>{
           {kHkcu + "FooApp", true},
           {kHklm32 + "{GUID}", true},
           {"HKCU\\SOFTWARE\\microsoft\\windows\\currentversion\\uninstall\\fooapp", true},
           {"hkcu\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\FooApp", false},
           {"HKU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\FooApp", false},
           {"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\FooApp",
            false},
           {kHklm + "FooApp", false},
           {kHkcu + "Missing", false},
           {"HKCU\\Software\\\\Microsoft", false},
           {"HKCU", false},
           {"", false},
       }) {
    EXPECT_EQ(vm::install::uninstall_key_exists(store, c.text), c.opens) << c.text;
  }
  // Opening splits the text into the hive and the path without its "HKxx\" prefix.
  EXPECT_EQ(vm::install::open_uninstall_key(store, kHklm32 + "{GUID}"),
            (vm::install::UninstallKey{
                Hive::LocalMachine,
                "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{GUID}"}));
  // The reverse of opening: the hive name, the uninstall path and the entry name, joined back into
  // the same key text.
  EXPECT_EQ(vm::install::uninstall_key_text(Hive::CurrentUser, vm::install::kUninstallPath, "X"),
            kHkcu + "X");
}

TEST_F(ArpTest, InstallLocationMustNameAnExistingFolder) {
  // Contains a space, to show the path is not split on blanks.
  const fs::path app = folder("Programs/Foo App");
  // A file beside the folder, for the case where a location names a file instead of a folder.
  vm::test::write_file(tmp / "Programs" / "setup.log", "x");
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool found;
  };
  // Blanks and double quotes are peeled from both ends together, even in layers. A trailing
  // separator is accepted. Windows-style and relative paths are never found, even though
  // "Programs/Foo App" exists relative to tmp.
  const std::vector<Case> cases = {
      {"plain", app.string(), true},
      {"quoted", "\"" + app.string() + "\"", true},
      {"quoted with blanks inside and out", "  \"\" \t" + app.string() + "  \"\"  ", true},
      {"trailing separator", app.string() + "/", true},
      {"a file", (tmp / "Programs" / "setup.log").string(), false},
      {"missing folder", (tmp / "Programs" / "Gone").string(), false},
      {"blank", "  \"\"  ", false},
      {"a Windows path", "C:\\Program Files\\Foo App", false},
      {"relative", "Programs/Foo App", false},
      {"no value", std::nullopt, false},
  };
  // Each case writes its own key "Entry<i>", so later cases never overwrite earlier ones.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "Entry" + std::to_string(i);
    entry(Hive::LocalMachine, kHklm, name, c.value);
    auto found = vm::install::entry_install_location(store, kHklm + name);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (found) {
      // equivalent compares the folders on disk, so spellings such as a trailing separator still
      // count as the same folder.
      EXPECT_TRUE(fs::equivalent(*found, app)) << c.name;
    }
  }
  // A value of another type is no location.
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, kHkcu.substr(5) + "Typed"));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, kHkcu.substr(5) + "Typed", "InstallLocation",
                                RegistryValue::multi_string({app.string()})));
  EXPECT_FALSE(vm::install::entry_install_location(store, kHkcu + "Typed"));
  // A key that does not exist gives no location rather than an error.
  EXPECT_FALSE(vm::install::entry_install_location(store, kHkcu + "Missing"));
}

TEST_F(ArpTest, EntriesWhoseFolderHoldsTheProgram) {
  const fs::path a = folder("A");
  const fs::path b = folder("B");
  const fs::path c = folder("C");
  vm::test::write_file(a / "Halvex.exe", "a");
  vm::test::write_file(b / "Halvex.exe", "b");
  // The name matches, but it is a folder, so entry C is not listed.
  fs::create_directories(c / "Halvex.exe");  // a folder of that name is no program
  entry(Hive::LocalMachine, kHklm32, "{B}", b.string());
  entry(Hive::CurrentUser, kHkcu, "Halvex", "\"" + a.string() + "\"");
  entry(Hive::LocalMachine, kHklm, "C", c.string());
  entry(Hive::LocalMachine, kHklm, "NoFolder", std::nullopt);

  // Only entries whose location is an existing folder holding a file of that name are listed, in
  // key-text order (HKCU before HKLM). Entry a's quoted location is unquoted first.
  EXPECT_EQ(vm::install::uninstall_entries_with_exe(store, "Halvex.exe"),
            (std::vector<std::string>{kHkcu + "Halvex", kHklm32 + "{B}"}));
  EXPECT_TRUE(vm::install::entry_holds_file(store, kHklm32 + "{B}", "Halvex.exe"));
  EXPECT_FALSE(vm::install::entry_holds_file(store, kHklm32 + "{B}", "Other.exe"));
  EXPECT_FALSE(vm::install::entry_holds_file(store, kHklm + "NoFolder", "Halvex.exe"));
}

TEST_F(ArpTest, CompanionAppEntryIsReadFromThePerUserRootOnly) {
  // default_app_folder builds its path from this variable, so the default folder lands inside tmp.
  vm::test::ScopedEnvVar local("LOCALAPPDATA", (tmp / "local").string());
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const std::string kDefault = "<default>";
  struct Case {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> location;
    std::optional<vm::install::InstalledApp> answer;  // dir kDefault: the app's default folder
  };
  // The version is trimmed of blanks and line breaks. The location is trimmed but not unquoted. It
  // must be an absolute POSIX path, though it need not exist, or the default folder is used
  // instead. A blank or missing version means no entry at all.
  const std::vector<Case> cases = {
      {"absolute folder", " 2.4.1 \r\n", " /opt/HalvexXP ",
       vm::install::InstalledApp{"2.4.1", "/opt/HalvexXP"}},
      {"folder need not exist", "1.0", "/nowhere/HalvexXP",
       vm::install::InstalledApp{"1.0", "/nowhere/HalvexXP"}},
      {"relative folder", "1.0", "HalvexXP", vm::install::InstalledApp{"1.0", kDefault}},
      {"quoted folder is not absolute", "1.0", "\"/opt/HalvexXP\"",
       vm::install::InstalledApp{"1.0", kDefault}},
      {"Windows folder", "1.0", "C:\\Apps\\HalvexXP", vm::install::InstalledApp{"1.0", kDefault}},
      {"empty folder", "1.0", "  ", vm::install::InstalledApp{"1.0", kDefault}},
      {"no folder", "1.0", std::nullopt, vm::install::InstalledApp{"1.0", kDefault}},
      {"blank version", " \t ", "/opt/HalvexXP", std::nullopt},
      {"no version", std::nullopt, "/opt/HalvexXP", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // App0 to App8 all satisfy is_app_name, so each case is really looked up.
    const std::string app = "App" + std::to_string(i);
    const std::string key = uninstall + app;
    ASSERT_TRUE(store.create_key(Hive::CurrentUser, key));
    if (c.version) {
      ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "DisplayVersion",
                                    RegistryValue::string(*c.version)));
    }
    if (c.location) {
      ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "InstallLocation",
                                    RegistryValue::string(*c.location)));
    }
    std::optional<vm::install::InstalledApp> expected = c.answer;
    // For example, the "relative folder" case (index 2) expects tmp/local/App2.
    if (expected && expected->dir == kDefault) expected->dir = (tmp / "local" / app).string();
    EXPECT_EQ(vm::install::read_app_uninstall_entry(store, app), expected) << c.name;
  }

  // The key name is matched as the registry matches it; the machine-wide roots are not read.
  EXPECT_EQ(vm::install::read_app_uninstall_entry(store, "APP0"),
            (vm::install::InstalledApp{"2.4.1", "/opt/HalvexXP"}));
  // This HKLM entry has both a version and a location, yet it is not found, because only the
  // per-user root is read.
  entry(Hive::LocalMachine, kHklm, "Halvex2024", "/opt/Halvex2024");
  ASSERT_TRUE(store.write_value(Hive::LocalMachine, kHklm.substr(5) + "Halvex2024",
                                "DisplayVersion", RegistryValue::string("3.0")));
  EXPECT_FALSE(vm::install::read_app_uninstall_entry(store, "Halvex2024"));

  // A name that fails the rule is never looked up, even when such a key exists.
  ASSERT_EQ(reg_write({"HKCU", uninstall + "Halvex XP", "DisplayVersion", "sz", "1.0"}), 0);
  // The space fails is_app_name, so the existing key with a valid version is still not read.
  EXPECT_FALSE(vm::install::read_app_uninstall_entry(store, "Halvex XP"));
}

TEST(AppNames, TheRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Across these cases: 2 to 32 characters, a letter first, then only letters or digits. Hyphen,
  // space, dot, underscore, backslash, non-ASCII bytes and the empty string are all refused.
  for (const Case& c : std::vector<Case>{
           {"Hx", true},
           {std::string(32, 'a'), true},
           {"Halvex2024", true},
           {"H", false},
           {std::string(33, 'a'), false},
           {"2Halvex", false},
           {"Halvex-XP", false},
           {"Halvex XP", false},
           {"Halvex.exe", false},
           {"Halvex_XP", false},
           {"Halv\xc3\xa9x", false},
           {"Halvex\\..", false},
           {"", false},
       }) {
    EXPECT_EQ(vm::install::is_app_name(c.name), c.ok) << c.name;
  }
}

TEST(AppNames, DefaultFolderIsInTheLocalApplicationDataFolder) {
  vm::test::TempDir tmp;
  vm::test::ScopedEnvVar local("LOCALAPPDATA", (tmp / "Local").string());
  // The folder is LOCALAPPDATA joined with the app name.
  EXPECT_EQ(vm::install::default_app_folder("HalvexXP"), tmp / "Local" / "HalvexXP");
  EXPECT_FALSE(fs::exists(tmp / "Local"));  // nothing is created
}

}  // namespace
