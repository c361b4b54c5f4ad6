// The desktop's autostart entry: the program's path and arguments written so that the desktop
// starts exactly them and read back as the same command, texts an entry cannot hold refused, and
// the Exec rules applied when reading an entry someone else wrote.
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop_entry.hpp"
#include "support/temp_dir.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(AutostartEntry, AnyProgramPathIsReadBackAsTheSameCommand) {
  test::TempDir tmp;
  test::ScopedUserEnv env(tmp.path());
  const auto path = autostart_entry_path("Velmora Manager");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, env.folders().config_home() / "autostart" / "Velmora Manager.desktop");
  for (const std::string program : {
           "/opt/Velmora Manager/velmora-manager",
           "/opt/a \"quoted\" name/m",
           "/opt/$HOME/`id`/m",
           "/opt/back\\slash/m",
           "/opt/100% sure/%u/m",
           "/opt/ leading and trailing /m ",
           "/opt/Caf\xc3\xa9 & Bar's/m;|<>*?#~",
       }) {
    ASSERT_TRUE(write_autostart_entry("Velmora Manager", program, {"--autostart"})) << program;
    const auto entry = read_autostart_entry("Velmora Manager");
    ASSERT_TRUE(entry) << program;
    EXPECT_EQ(entry->command, (Args{program, "--autostart"})) << program;
    EXPECT_FALSE(entry->disabled);
  }
  // The Exec line as a launcher reads it: quotes and backslashes escaped inside the quotes, "%"
  // doubled, then every backslash doubled once more by the file's own value escaping.
  ASSERT_TRUE(write_autostart_entry("Velmora Manager", "/opt/a \"b\" \\c$ 5%", {"--autostart"}));
  const std::string text = test::read_file(*path);
  EXPECT_NE(text.find("\nExec=\"/opt/a \\\\\"b\\\\\" \\\\\\\\c\\\\$ 5%%\" --autostart\n"),
            std::string::npos)
      << text;
  // Only the entry is left in the folder, no temporary file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path->parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  for (const std::string& bad : {std::string("/opt/new\nline"), std::string("/opt/\x7f"),
                                 std::string("/opt/\xff"), std::string()}) {
    EXPECT_FALSE(write_autostart_entry("Velmora Manager", bad, {"--autostart"}));
  }
  EXPECT_EQ(test::read_file(*path), text);  // a refused write leaves the entry as it was

  ASSERT_TRUE(remove_autostart_entry("Velmora Manager"));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(read_autostart_entry("Velmora Manager"));
  EXPECT_TRUE(remove_autostart_entry("Velmora Manager"));  // nothing to remove is success
}

TEST(AutostartEntry, TheExecLineIsSplitByTheLaunchersRules) {
  struct Case {
    std::string exec;
    std::optional<Args> args;
  };
  for (const Case& c : std::vector<Case>{
           {"/usr/bin/m --autostart", Args{"/usr/bin/m", "--autostart"}},
           {"  /usr/bin/m   --autostart  ", Args{"/usr/bin/m", "--autostart"}},
           {"\"/opt/a b/m\" \"--autostart\"", Args{"/opt/a b/m", "--autostart"}},
           {R"("/opt/\"q\"/\`x\`/\$y/\\z" a)", Args{"/opt/\"q\"/`x`/$y/\\z", "a"}},
           {"\"\" x", Args{"", "x"}},
           {"/opt/100%%/m", Args{"/opt/100%/m"}},
           {"\"/opt/100%%/m\"", Args{"/opt/100%/m"}},
           {"", Args{}},
           // What only a launcher can expand, and what the rules do not allow.
           {"/usr/bin/m %u", std::nullopt},
           {"\"/usr/bin/m %f\"", std::nullopt},
           {"/usr/bin/m %", std::nullopt},
           {"\"/usr/bin/m", std::nullopt},
           {R"("/usr/bin/\m")", std::nullopt},
       }) {
    const auto args = desktop_entry::split_exec(c.exec);
    EXPECT_EQ(args, c.args) << c.exec;
  }
}

TEST(AutostartEntry, OnlyAnApplicationEntryWithAReadableExecLineIsOneAndHiddenDisablesIt) {
  test::TempDir tmp;
  test::ScopedUserEnv env(tmp.path());
  const fs::path file = *autostart_entry_path("Velmora Manager");
  struct Case {
    std::string what;
    std::string text;
    std::optional<Args> command;
    bool disabled = false;
  };
  const std::string head = "[Desktop Entry]\nType=Application\n";
  for (const Case& c : std::vector<Case>{
           {"plain", head + "Exec=/usr/bin/m --autostart\n", Args{"/usr/bin/m", "--autostart"}},
           {"escaped value", head + "Exec=\"/opt/a\\\\\\\\b\" x\n", Args{"/opt/a\\b", "x"}},
           {"other groups and comments",
            "# c\n[Other]\nExec=/nope\n[Desktop Entry]\nType=Application\nExec[de]=/nein\n"
            "Exec = /usr/bin/m\r\n[Desktop Action x]\nExec=/nope\n",
            Args{"/usr/bin/m"}},
           {"hidden", head + "Exec=/usr/bin/m\nHidden=true\n", Args{"/usr/bin/m"}, true},
           {"off in GNOME", head + "Exec=/usr/bin/m\nX-GNOME-Autostart-enabled=false\n",
            Args{"/usr/bin/m"}, true},
           {"not hidden", head + "Exec=/usr/bin/m\nHidden=false\n", Args{"/usr/bin/m"}},
           {"no group", "Type=Application\nExec=/usr/bin/m\n", std::nullopt},
           {"a link", "[Desktop Entry]\nType=Link\nExec=/usr/bin/m\n", std::nullopt},
           {"no Exec", head, std::nullopt},
           {"an empty Exec", head + "Exec=\n", std::nullopt},
           {"a field code", head + "Exec=/usr/bin/m %U\n", std::nullopt},
       }) {
    test::write_file(file, c.text);
    const auto entry = read_autostart_entry("Velmora Manager");
    ASSERT_EQ(entry.has_value(), c.command.has_value()) << c.what;
    if (entry) {
      EXPECT_EQ(entry->command, *c.command) << c.what;
      EXPECT_EQ(entry->disabled, c.disabled) << c.what;
    }
  }
  fs::remove(file);
  fs::create_directory(file);  // a folder of that name is no entry
  EXPECT_FALSE(read_autostart_entry("Velmora Manager"));
}

}  // namespace
}  // namespace vm::platform
