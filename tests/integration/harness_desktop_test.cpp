// The desktop switches (start at login, close to tray, desktop shortcut) through the real harness
// process: the registry emulation, the launcher file and the scripted notification area.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/harness_client.hpp"
#include "support/log_messages.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::test::HarnessClient;
using vm::test::HarnessOptions;
using vm::test::Json;
using Strings = std::vector<std::string>;

const std::string kProduct = "Velmora Manager";

Json state(bool start, bool blocked, bool tray, bool shortcut) {
  return Json{{"start_with_windows", start},  {"startup_blocked", blocked},
              {"startup_allowed", true},      {"close_to_tray", tray},
              {"desktop_shortcut", shortcut}, {"shortcut_allowed", true}};
}

class HarnessDesktopTest : public ::testing::Test {
 protected:
  HarnessOptions options(Strings harness_args = {}, Strings program_args = {}) const {
    HarnessOptions o;
    o.env = folders.env();
    // A closed port on loopback: nothing these tests start leaves the machine.
    o.harness_args = {"--shop-origin", "https://127.0.0.1:9"};
    o.harness_args.insert(o.harness_args.end(), harness_args.begin(), harness_args.end());
    o.program_args = std::move(program_args);
    return o;
  }

  fs::path hkcu(const std::string& key) const {
    fs::path p = folders.config_home() / "velmora-registry" / "HKCU";
    for (std::size_t from = 0;;) {
      const std::size_t to = key.find('\\', from);
      p /= key.substr(from, to - from);
      if (to == std::string::npos) return p;
      from = to + 1;
    }
  }
  fs::path run_value() const {
    return hkcu("Software\\Microsoft\\Windows\\CurrentVersion\\Run") / ("@" + kProduct);
  }
  fs::path approved_value() const {
    return hkcu("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run") /
           ("@" + kProduct);
  }
  // The program's own file, as the running harness finds it.
  static std::string harness_exe() { return fs::canonical(VELMORA_HARNESS_PATH).string(); }

  // The desktop's autostart entry and what the program writes into it for `program`.
  fs::path autostart_file() const {
    return folders.config_home() / "autostart" / (kProduct + ".desktop");
  }
  static std::string autostart_text(const std::string& exec) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Velmora Manager\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n";
  }

  // The log without its first two lines (every start writes them) and without the lines of the
  // start-up task, which asks the update feed and sends the "start" report in the background
  // with --setup (this shop origin refuses both at once) and logs whenever that ends.
  std::vector<std::string> logged_after_start() const {
    const auto all = vm::test::log_messages(folders.log_file());
    Strings out;
    for (std::size_t i = 2; i < all.size(); ++i) {
      if (!vm::test::from_startup_task(all[i])) out.push_back(all[i]);
    }
    return out;
  }

  // "close_to_tray" of "settings.json"; null when the file or the key is missing.
  Json stored_close_to_tray() const {
    if (!fs::exists(folders.settings_file())) return nullptr;
    const Json settings = Json::parse(vm::test::read_file(folders.settings_file()));
    return settings.contains("close_to_tray") ? settings["close_to_tray"] : Json();
  }

  static Json error_of(const Json& answer) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer.contains("error") ? answer["error"] : Json();
  }

  // The window and tray lines written from `from` on, up to the answer of a state call sent now:
  // control lines and calls run in order on the harness's main loop.
  static Strings actions_since(HarnessClient& h, std::size_t from) {
    const int id = h.send("desktop_state");
    h.wait_for_answer(id);
    Strings out;
    const auto lines = h.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const Json& line = lines[i];
      if (line.contains("id") && line["id"] == id) break;
      if (line.contains("window")) out.push_back("window " + line["window"].get<std::string>());
      if (line.contains("tray")) out.push_back("tray " + line["tray"].get<std::string>());
    }
    return out;
  }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp.path()};
};

// ---- start with Windows -------------------------------------------------------------------------

TEST_F(HarnessDesktopTest, StartWithWindowsWritesTheRunValueClearsTheBlockAndReadsBothBack) {
  // The user had disabled an earlier entry in Windows.
  vm::test::write_file(approved_value(), "binary\n030000000000000000000000\n");
  HarnessClient h(options());
  // Without a Run value the block means nothing.
  EXPECT_EQ(h.call_ok("desktop_state").dump(), state(false, false, false, false).dump());

  EXPECT_EQ(h.call_ok("desktop_set_startup", {{"on", true}}).dump(),
            state(true, false, false, false).dump());
  EXPECT_EQ(vm::test::read_file(run_value()), "sz\n\"" + harness_exe() + "\" --autostart");
  EXPECT_EQ(vm::test::read_file(autostart_file()),
            autostart_text("\"" + harness_exe() + "\" --autostart"));
  EXPECT_FALSE(fs::exists(approved_value()));

  // What Windows' start-up list writes is read back on every call.
  struct Case {
    std::string approved;  // the value file; empty: none
    Json expected;
  };
  for (const Case& c : std::vector<Case>{
           {"binary\n03000000\n", state(false, true, false, false)},
           {"binary\n02000000\n", state(true, false, false, false)},
           {"binary\n", state(true, false, false, false)},    // no data counts as byte 0
           {"dword\n1\n", state(false, true, false, false)},  // any type: its first byte
           {"", state(true, false, false, false)},
       }) {
    if (c.approved.empty()) {
      fs::remove(approved_value());
    } else {
      vm::test::write_file(approved_value(), c.approved);
    }
    EXPECT_EQ(h.call_ok("desktop_state").dump(), c.expected.dump()) << c.approved;
  }

  vm::test::write_file(approved_value(), "binary\n03\n");
  EXPECT_EQ(h.call_ok("desktop_set_startup", {{"on", false}}).dump(),
            state(false, false, false, false).dump());
  EXPECT_FALSE(fs::exists(run_value()));
  EXPECT_FALSE(fs::exists(approved_value()));
  EXPECT_FALSE(fs::exists(autostart_file()));
  EXPECT_TRUE(fs::is_empty(autostart_file().parent_path()));  // no temporary file left either
  // Nothing left to remove is no failure.
  EXPECT_EQ(h.call_ok("desktop_set_startup", {{"on", false}}).dump(),
            state(false, false, false, false).dump());
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(logged_after_start(),
            (Strings{"INFO  start with Windows on", "INFO  start with Windows off",
                     "INFO  start with Windows off"}));
}

TEST_F(HarnessDesktopTest, SwitchingOffWhenTheRunValueCannotBeRemovedFailsAndKeepsBothValues) {
  HarnessClient h(options());
  h.call_ok("desktop_set_startup", {{"on", true}});
  vm::test::write_file(approved_value(), "binary\n03\n");
  // The registry's writers' lock cannot be taken, so nothing in it can change.
  const fs::path lock = folders.config_home() / "velmora-registry" / ".lock";
  fs::remove(lock);
  fs::create_directory(lock);

  const Json error = error_of(h.call("desktop_set_startup", {{"on", false}}));
  EXPECT_EQ(error["kind"], "io");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("could not remove the Run value: "))
      << error.dump();
  EXPECT_TRUE(fs::exists(run_value()));
  EXPECT_TRUE(fs::exists(approved_value()));
  // The autostart entry went first, so nothing starts at login and the switch reads off.
  EXPECT_FALSE(fs::exists(autostart_file()));
  EXPECT_EQ(h.call_ok("desktop_state").dump(), state(false, false, false, false).dump());
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(logged_after_start(), (Strings{"INFO  start with Windows on"}));
}

TEST_F(HarnessDesktopTest, TheSwitchReadsOnOnlyWhileTheAutostartEntryStartsWhatTheRunValueNames) {
  HarnessClient h(options());
  ASSERT_EQ(h.call_ok("desktop_set_startup", {{"on", true}}).dump(),
            state(true, false, false, false).dump());
  const std::string ours = vm::test::read_file(autostart_file());
  const std::string exe = harness_exe();
  struct Case {
    std::string what;
    std::optional<std::string> text;  // the autostart file; none: no file
    Json expected;
  };
  for (const Case& c : std::vector<Case>{
           {"ours", ours, state(true, false, false, false)},
           {"missing", std::nullopt, state(false, false, false, false)},
           {"another program's path (stale)", autostart_text("\"/old/place/velmora\" --autostart"),
            state(false, false, false, false)},
           {"another program", autostart_text("/usr/bin/other --autostart"),
            state(false, false, false, false)},
           {"without the argument", autostart_text("\"" + exe + "\""),
            state(false, false, false, false)},
           {"with a field code", autostart_text("\"" + exe + "\" --autostart %u"),
            state(false, false, false, false)},
           {"not a desktop entry", std::string("\"") + exe + "\" --autostart\n",
            state(false, false, false, false)},
           {"not an application", "[Desktop Entry]\nType=Link\nExec=\"" + exe + "\" --autostart\n",
            state(false, false, false, false)},
           {"an open quote", autostart_text("\"" + exe + " --autostart"),
            state(false, false, false, false)},
           // Written otherwise, but the same command.
           {"quoted otherwise",
            "[Desktop Entry]\nType=Application\nExec=" + exe + " \"--autostart\"\n",
            state(true, false, false, false)},
           // The desktop's own way of switching an entry off blocks it, as Windows' flag does.
           {"hidden", ours + "Hidden=true\n", state(false, true, false, false)},
           {"disabled in GNOME", ours + "X-GNOME-Autostart-enabled=false\n",
            state(false, true, false, false)},
       }) {
    if (c.text) {
      vm::test::write_file(autostart_file(), *c.text);
    } else {
      fs::remove(autostart_file());
    }
    EXPECT_EQ(h.call_ok("desktop_state").dump(), c.expected.dump()) << c.what;
  }

  // Switching on again puts our entry back in place of whatever was there.
  EXPECT_EQ(h.call_ok("desktop_set_startup", {{"on", true}}).dump(),
            state(true, false, false, false).dump());
  EXPECT_EQ(vm::test::read_file(autostart_file()), ours);
}

TEST_F(HarnessDesktopTest, AnAutostartEntryThatCannotBeChangedFailsTheSwitchAndLeavesTheRunValue) {
  const std::string old_run = "sz\n\"/old/velmora-manager\" --autostart";
  vm::test::write_file(run_value(), old_run);
  // "autostart" is a file, so nothing can be written below it.
  vm::test::write_file(folders.config_home() / "autostart", "not a folder");
  HarnessClient h(options());
  Json error = error_of(h.call("desktop_set_startup", {{"on", true}}));
  EXPECT_EQ(error["kind"], "io");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with(
      "could not write the Run value: could not write the autostart entry "))
      << error.dump();
  EXPECT_EQ(vm::test::read_file(run_value()), old_run);
  EXPECT_EQ(h.call_ok("desktop_state").dump(), state(false, false, false, false).dump());

  // A folder where the entry goes cannot be removed: switching off fails and changes nothing.
  fs::remove(folders.config_home() / "autostart");
  ASSERT_EQ(h.call_ok("desktop_set_startup", {{"on", true}}).dump(),
            state(true, false, false, false).dump());
  const std::string run = vm::test::read_file(run_value());
  fs::remove(autostart_file());
  vm::test::write_file(autostart_file() / "inside", "x");
  error = error_of(h.call("desktop_set_startup", {{"on", false}}));
  EXPECT_EQ(error["kind"], "io");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with(
      "could not remove the Run value: could not remove the autostart entry "))
      << error.dump();
  EXPECT_EQ(vm::test::read_file(run_value()), run);
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(logged_after_start(), (Strings{"INFO  start with Windows on"}));
}

TEST_F(HarnessDesktopTest, WithoutXdgConfigHomeTheAutostartEntryGoesToTheHomeFolders) {
  HarnessOptions o = options();
  std::erase_if(o.env, [](const auto& var) { return var.first == "XDG_CONFIG_HOME"; });
  o.unset_env.push_back("XDG_CONFIG_HOME");
  HarnessClient h(o);
  EXPECT_EQ(h.call_ok("desktop_set_startup", {{"on", true}})["start_with_windows"], true);
  const fs::path file = folders.home() / ".config" / "autostart" / (kProduct + ".desktop");
  EXPECT_EQ(vm::test::read_file(file), autostart_text("\"" + harness_exe() + "\" --autostart"));
  EXPECT_EQ(h.call_ok("desktop_set_startup", {{"on", false}})["start_with_windows"], false);
  EXPECT_FALSE(fs::exists(file));
}

// ---- the desktop shortcut -----------------------------------------------------------------------

class HarnessShortcutTest : public HarnessDesktopTest {
 protected:
  fs::path desktop() const { return folders.home() / "Desktop"; }
  // Where the program installs its 256 px icon: the user's icon theme.
  fs::path installed_icon() const {
    return folders.data_home() / "icons/hicolor/256x256/apps/shop.velmora.manager.png";
  }
  std::string launcher_text(const std::string& icon) const {
    const fs::path exe = harness_exe();
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Velmora Manager\n"
           "Exec=\"" +
           exe.string() +
           "\"\n"
           "Path=" +
           exe.parent_path().string() +
           "\n"
           "Icon=" +
           icon +
           "\n"
           "Terminal=false\n"
           "X-Velmora-App-ID=shop.velmora.manager\n";
  }
  static std::size_t entries_in(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
  }
};

TEST_F(HarnessShortcutTest, SwitchingOnTwiceWritesOneLauncherAndOffRemovesIt) {
  HarnessClient h(options());
  const fs::path file = desktop() / "Velmora Manager.desktop";
  EXPECT_EQ(h.call_ok("desktop_set_shortcut", {{"on", true}}).dump(),
            state(false, false, false, true).dump());
  EXPECT_EQ(vm::test::read_file(file), launcher_text(installed_icon().string()));
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);

  EXPECT_EQ(h.call_ok("desktop_set_shortcut", {{"on", true}}).dump(),
            state(false, false, false, true).dump());
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);  // the same file, not a rewritten one
  EXPECT_EQ(entries_in(desktop()), 1u);    // and no temporary file left beside it
  EXPECT_EQ(h.call_ok("desktop_state")["desktop_shortcut"], true);

  EXPECT_EQ(h.call_ok("desktop_set_shortcut", {{"on", false}}).dump(),
            state(false, false, false, false).dump());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(h.call_ok("desktop_set_shortcut", {{"on", false}}).dump(),
            state(false, false, false, false).dump());
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(logged_after_start(), Strings{});  // nothing of this is logged
}

// The launcher's Icon= resolves: an absolute path of the program's own 256 px picture, put in
// place before the launcher is written. Without a place for it the launcher is written all the
// same, naming the icon by its theme name, and the log says why.
TEST_F(HarnessShortcutTest, TheLauncherNamesTheInstalledIconFile) {
  {
    HarnessClient h(options());
    h.call_ok("desktop_set_shortcut", {{"on", true}});
    ASSERT_EQ(h.close_input_and_wait(), 0);
  }
  const std::string text = vm::test::read_file(desktop() / "Velmora Manager.desktop");
  std::smatch icon;
  ASSERT_TRUE(std::regex_search(text, icon, std::regex("\nIcon=([^\n]*)\n"))) << text;
  const fs::path named = icon[1].str();
  EXPECT_TRUE(named.is_absolute()) << named;
  EXPECT_EQ(named, installed_icon());
  ASSERT_TRUE(fs::is_regular_file(named)) << named;
  EXPECT_EQ(vm::test::read_file(named),
            vm::test::read_file(fs::path(VELMORA_SOURCE_DIR) / "icons/256x256.png"));
  EXPECT_EQ(logged_after_start(), Strings{});

  fs::remove(desktop() / "Velmora Manager.desktop");
  fs::remove_all(folders.data_home() / "icons");
  vm::test::write_file(folders.data_home() / "icons", "not a folder");
  {
    HarnessClient h(options());
    h.call_ok("desktop_set_shortcut", {{"on", true}});
    ASSERT_EQ(h.close_input_and_wait(), 0);
  }
  EXPECT_EQ(vm::test::read_file(desktop() / "Velmora Manager.desktop"),
            launcher_text("shop.velmora.manager"));
  // The second start's own two lines, then the warning.
  const Strings logged = logged_after_start();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[2].starts_with("WARN  the icon could not be installed: " +
                                    (folders.data_home() / "icons").string()))
      << logged[2];
}

TEST_F(HarnessShortcutTest, TheDesktopFolderIsTheOneTheUsersFolderSettingsName) {
  vm::test::write_file(folders.config_home() / "user-dirs.dirs",
                       "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  {
    HarnessClient h(options());
    h.call_ok("desktop_set_shortcut", {{"on", true}});
  }
  EXPECT_TRUE(fs::exists(folders.home() / "Bureau" / "Velmora Manager.desktop"));
  EXPECT_FALSE(fs::exists(desktop()));

  // Without a usable setting the home folder's "Desktop" serves.
  vm::test::write_file(folders.config_home() / "user-dirs.dirs",
                       "XDG_DESKTOP_DIR=\"$(echo elsewhere)/Desktop\"\n");
  HarnessClient h(options());
  EXPECT_EQ(h.call_ok("desktop_state")["desktop_shortcut"], false);
  h.call_ok("desktop_set_shortcut", {{"on", true}});
  EXPECT_TRUE(fs::exists(desktop() / "Velmora Manager.desktop"));
}

TEST_F(HarnessShortcutTest, WhateverIsAlreadyThereCountsAsTheShortcutAndIsNeverRewritten) {
  const fs::path file = desktop() / "Velmora Manager.desktop";
  vm::test::write_file(file, "[Desktop Entry]\nExec=/somewhere/else\n");
  {
    HarnessClient h(options());
    EXPECT_EQ(h.call_ok("desktop_set_shortcut", {{"on", true}})["desktop_shortcut"], true);
  }
  EXPECT_EQ(vm::test::read_file(file), "[Desktop Entry]\nExec=/somewhere/else\n");

  // A folder of that name too; it is not removed by switching off.
  fs::remove(file);
  fs::create_directory(file);
  HarnessClient h(options());
  EXPECT_EQ(h.call_ok("desktop_set_shortcut", {{"on", true}})["desktop_shortcut"], true);
  const Json error = error_of(h.call("desktop_set_shortcut", {{"on", false}}));
  EXPECT_EQ(error["kind"], "io");
  EXPECT_TRUE(
      error["message"].get<std::string>().starts_with("could not remove the desktop shortcut: "))
      << error.dump();
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(HarnessShortcutTest, WithoutAHomeFolderTheDesktopCannotBeFound) {
  HarnessOptions o = options();
  for (auto& [name, value] : o.env) {
    if (name == "HOME") value.clear();
  }
  HarnessClient h(o);
  EXPECT_EQ(h.call_ok("desktop_state")["desktop_shortcut"], false);
  const Json error = error_of(h.call("desktop_set_shortcut", {{"on", true}}));
  EXPECT_EQ(error["kind"], "io");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("could not locate the desktop: "))
      << error.dump();
}

// ---- close to tray --------------------------------------------------------------------------

TEST_F(HarnessDesktopTest, WithoutATrayHostCloseToTrayCannotBeSwitchedOn) {
  const std::string settings = "{\n  \"reporting\": false\n}";
  vm::test::write_file(folders.settings_file(), settings);
  HarnessClient h(options({"--setup"}));
  const Json error = error_of(h.call("desktop_set_tray", {{"on", true}}));
  EXPECT_EQ(error.dump(),
            Json({{"kind", "io"},
                  {"message", "the tray icon could not be added: no system tray is available"}})
                .dump());
  EXPECT_EQ(vm::test::read_file(folders.settings_file()), settings);
  EXPECT_EQ(h.call_ok("desktop_state")["close_to_tray"], false);
  // So closing the window still ends the program.
  h.send_line(R"({"control":"close"})");
  EXPECT_TRUE(h.wait_for_line(HarnessClient::window_action("exit"), 30s));
  EXPECT_EQ(h.close_input_and_wait(), 0);
  for (const Json& line : h.lines()) EXPECT_FALSE(line.contains("tray")) << line.dump();
}

TEST_F(HarnessDesktopTest, CloseToTrayHidesTheWindowAndTheIconBringsItBack) {
  HarnessClient h(options({"--setup", "--tray-host"}));
  EXPECT_EQ(h.call_ok("desktop_set_tray", {{"on", true}}).dump(),
            state(false, false, true, false).dump());
  EXPECT_EQ(stored_close_to_tray(), true);
  const auto built = h.wait_for_line([](const Json& l) { return l.contains("tray"); }, 1s);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->dump(), Json::parse(R"({"tray":"build","id":"main","tooltip":"Velmora Manager",
              "menu":[{"id":"open","text":"Open Velmora Manager"},{"separator":true},
                      {"id":"quit","text":"Quit"}],
              "menu_on_left_click":false,"default_window_icon":true})")
                               .dump());

  struct Step {
    std::string line;
    Strings actions;
  };
  const Strings brought_back{"window show", "window unminimize", "window focus"};
  for (const Step& step : std::vector<Step>{
           {R"({"control":"close"})", {"window hide"}},
           // A right click opens the menu and leaves the window hidden.
           {R"({"control":"tray-click","button":"right"})", {"tray menu"}},
           {R"({"control":"tray-click","button":"middle"})", {}},
           {R"({"control":"tray-hover"})", {}},
           {R"({"control":"tray-click","button":"left"})", brought_back},
           {R"({"control":"close"})", {"window hide"}},
           {R"({"control":"tray-menu","item":"open"})", brought_back},
           {R"({"control":"tray-menu","item":"elsewhere"})", {"tray ignored"}},
           // A double click is two clicks: the window comes forward at each release.
           {R"({"control":"tray-click","button":"left","double":true})",
            {"window show", "window unminimize", "window focus", "window show", "window unminimize",
             "window focus"}},
       }) {
    const std::size_t before = h.lines().size();
    h.send_line(step.line);
    EXPECT_EQ(actions_since(h, before), step.actions) << step.line;
  }

  // Switching on again shows the same icon; nothing new is built.
  std::size_t before = h.lines().size();
  EXPECT_EQ(h.call_ok("desktop_set_tray", {{"on", true}})["close_to_tray"], true);
  EXPECT_EQ(actions_since(h, before), Strings{"tray show"});

  // Switching off while the window is in the tray brings the window back.
  before = h.lines().size();
  h.send_line(R"({"control":"close"})");
  EXPECT_EQ(h.call_ok("desktop_set_tray", {{"on", false}}).dump(),
            state(false, false, false, false).dump());
  EXPECT_EQ(actions_since(h, before), (Strings{"window hide", "tray hide", "window show",
                                               "window unminimize", "window focus"}));
  EXPECT_EQ(stored_close_to_tray(), false);
  // A hidden icon cannot be clicked.
  before = h.lines().size();
  h.send_line(R"({"control":"tray-click","button":"left"})");
  EXPECT_EQ(actions_since(h, before), Strings{"tray ignored"});
  // Off again and on again: the same icon, shown.
  before = h.lines().size();
  h.call_ok("desktop_set_tray", {{"on", true}});
  EXPECT_EQ(actions_since(h, before), Strings{"tray show"});

  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(logged_after_start(),
            (Strings{"INFO  close to the system tray on", "INFO  close to the system tray on",
                     "INFO  close to the system tray off", "INFO  close to the system tray on"}));
}

TEST_F(HarnessDesktopTest, QuitFromTheTrayMenuEndsWithZeroWhileTheWindowIsHidden) {
  HarnessClient h(options({"--setup", "--tray-host"}));
  h.call_ok("desktop_set_tray", {{"on", true}});
  h.send_line(R"({"control":"close"})");
  ASSERT_TRUE(h.wait_for_line(HarnessClient::window_action("hide"), 30s));
  h.send_line(R"({"control":"tray-menu","item":"quit"})");
  const auto exit = h.wait_for_line(HarnessClient::window_action("exit"), 30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 0);
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessDesktopTest, ALoginStartWithCloseToTrayStaysInTheTrayUntilTheIconIsClicked) {
  vm::test::write_file(folders.settings_file(), R"({"close_to_tray": true})");
  HarnessClient h(options({"--setup", "--tray-host"}, {"--autostart"}));
  // The setup hook builds the icon and shows no window.
  EXPECT_EQ(actions_since(h, 0), Strings{"tray build"});
  EXPECT_EQ(h.call_ok("desktop_state")["close_to_tray"], true);
  const std::size_t before = h.lines().size();
  h.send_line(R"({"control":"tray-click","button":"left"})");
  EXPECT_EQ(actions_since(h, before),
            (Strings{"window show", "window unminimize", "window focus"}));
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(logged_after_start(), Strings{"INFO  started at login, in the system tray"});
}

TEST_F(HarnessDesktopTest, SwitchingOffBeforeEverOnSavesTheSettingAndBuildsNothing) {
  HarnessClient h(options({"--setup", "--tray-host"}));
  EXPECT_EQ(h.call_ok("desktop_set_tray", {{"on", false}})["close_to_tray"], false);
  EXPECT_EQ(stored_close_to_tray(), false);
  ASSERT_EQ(h.close_input_and_wait(), 0);
  for (const Json& line : h.lines()) EXPECT_FALSE(line.contains("tray")) << line.dump();
  EXPECT_EQ(logged_after_start(), Strings{"INFO  close to the system tray off"});
}

TEST_F(HarnessDesktopTest, WhenTheSettingCannotBeSavedSwitchingOnFailsAndClosingStillEnds) {
  fs::create_directories(folders.settings_file());  // a folder where the file should be
  HarnessClient h(options({"--setup", "--tray-host"}));
  const Json error = error_of(h.call("desktop_set_tray", {{"on", true}}));
  EXPECT_EQ(error["kind"], "io");
  EXPECT_FALSE(error["message"].get<std::string>().empty());
  // The icon is already up, but close to tray is not on.
  EXPECT_TRUE(h.wait_for_line([](const Json& l) { return l.contains("tray"); }, 1s));
  EXPECT_EQ(h.call_ok("desktop_state")["close_to_tray"], false);
  h.send_line(R"({"control":"close"})");
  EXPECT_TRUE(h.wait_for_line(HarnessClient::window_action("exit"), 30s));
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

TEST_F(HarnessDesktopTest, AnIconCannotBeShownAgainOnceTheTrayHostIsGone) {
  HarnessClient h(options({"--setup", "--tray-host"}));
  h.call_ok("desktop_set_tray", {{"on", true}});
  h.call_ok("desktop_set_tray", {{"on", false}});
  h.send_line(R"({"control":"tray-host","present":false})");
  const Json error = error_of(h.call("desktop_set_tray", {{"on", true}}));
  EXPECT_EQ(error["message"], "the tray icon could not be added: no system tray is available");
  EXPECT_EQ(h.call_ok("desktop_state")["close_to_tray"], false);
  // The window closes for good.
  h.send_line(R"({"control":"close"})");
  EXPECT_TRUE(h.wait_for_line(HarnessClient::window_action("exit"), 30s));
}

}  // namespace
