// Desktop launchers: the program's path written so that a launcher starts exactly that file, texts
// a launcher cannot hold refused, and an existing file never replaced.
#include "platform/shell_links.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

ShellLink link_to(fs::path target) {
  ShellLink link;
  link.name = "Velmora Manager";
  link.target = std::move(target);
  link.working_folder = link.target.parent_path();
  link.app_id = "shop.velmora.manager";
  return link;
}

std::string exec_line(const std::string& text) {
  const auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(ShellLinkDesktopFolder, TakesTheLastUsableDesktopLineOfTheFolderSettings) {
  // none: no line names a Desktop folder, so the caller falls back to $HOME/Desktop.
  struct Case {
    std::string text;
    std::optional<std::string> folder;
  };
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt},
           {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "/home/pilot/Bureau"},
           {"XDG_DESKTOP_DIR=\"$HOME/Mein Schreibtisch\"", "/home/pilot/Mein Schreibtisch"},
           {"XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
           {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/pilot"},
           {"  XDG_DESKTOP_DIR = \"$HOME/Spaced\"  # note\r\n", "/home/pilot/Spaced"},
           // Comments, other keys and look-alike keys are not the setting.
           {"# XDG_DESKTOP_DIR=\"$HOME/Commented\"\n", std::nullopt},
           {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
           {"XDG_DESKTOP_DIRX=\"$HOME/Other\"\n", std::nullopt},
           // As when the file is sourced, the last usable line wins.
           {"XDG_DESKTOP_DIR=\"$HOME/First\"\nXDG_DESKTOP_DIR=\"$HOME/Second\"\n",
            "/home/pilot/Second"},
           {"XDG_DESKTOP_DIR=\"$HOME/Good\"\nXDG_DESKTOP_DIR=\"relative\"\n", "/home/pilot/Good"},
           // Values that are not a plain absolute or "$HOME/" path are skipped.
           {"XDG_DESKTOP_DIR=\"relative/Desk\"\n", std::nullopt},
           {"XDG_DESKTOP_DIR=$HOME/Unquoted\n", std::nullopt},
           {"XDG_DESKTOP_DIR=\"$HOME/Unclosed\n", std::nullopt},
           {"XDG_DESKTOP_DIR=\"$HOMEX/Desk\"\n", std::nullopt},
           {"XDG_DESKTOP_DIR=\"$HOME/$USER\"\n", std::nullopt},
           {"XDG_DESKTOP_DIR=\"/x/`id`\"\n", std::nullopt},
           {"XDG_DESKTOP_DIR=\"/x/a\\\"b\"\n", std::nullopt},
           {"XDG_DESKTOP_DIR=\"/x/Desk\"; rm -rf ~\n", std::nullopt},
           {std::string("XDG_DESKTOP_DIR=\"/x/tab\there\"\n"), std::nullopt},
       }) {
    const auto folder = desktop_folder_setting(c.text, "/home/pilot");
    if (c.folder) {
      ASSERT_TRUE(folder) << c.text;
      EXPECT_EQ(*folder, fs::path(*c.folder)) << c.text;
    } else {
      EXPECT_FALSE(folder) << c.text << " gave " << folder->string();
    }
  }
}

TEST(ShellLinkText, QuotesTheProgramSoThatNoCharacterOfItsPathChangesTheCommand) {
  // Inside the quotes the launcher's command line reserves " ` $ \ and field codes start with %;
  // the file's own value escaping then doubles every backslash once more.
  struct Case {
    std::string path;
    std::string exec;
  };
  for (const Case& c : std::vector<Case>{
           {"/opt/velmora/velmora-manager", R"(Exec="/opt/velmora/velmora-manager")"},
           {"/home/a b/Velmora Manager/run", R"(Exec="/home/a b/Velmora Manager/run")"},
           {"/x/say \"hi\"", R"(Exec="/x/say \\"hi\\"")"},
           {"/x/$HOME/`id`", R"(Exec="/x/\\$HOME/\\`id\\`")"},
           {"/x/back\\slash", R"(Exec="/x/back\\\\slash")"},
           {"/x/100%/%f", R"(Exec="/x/100%%/%%f")"},
           {"/x/Überflieger; rm -rf ~", R"(Exec="/x/Überflieger; rm -rf ~")"},
       }) {
    const auto text = shell_link_text(link_to(c.path));
    ASSERT_TRUE(text) << c.path << ": " << text.error();
    EXPECT_EQ(exec_line(*text), c.exec) << c.path;
  }
}

TEST(ShellLinkText, WritesTheWholeLauncher) {
  const auto text = shell_link_text(link_to("/opt/velmora/velmora-manager"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Velmora Manager\n"
            "Exec=\"/opt/velmora/velmora-manager\"\n"
            "Path=/opt/velmora\n"
            "Icon=shop.velmora.manager\n"
            "Terminal=false\n"
            "X-Velmora-App-ID=shop.velmora.manager\n");
  ShellLink without_folder = link_to("velmora-manager");
  without_folder.working_folder.reset();
  EXPECT_EQ(shell_link_text(without_folder)->find("Path="), std::string::npos);
}

TEST(ShellLinkText, NamesTheIconByItsAbsolutePathWhenGivenOne) {
  ShellLink link = link_to("/opt/velmora/velmora-manager");
  link.icon = "/home/u/.local/share/icons/hicolor/256x256/apps/shop.velmora.manager.png";
  const auto text = shell_link_text(link);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nIcon=/home/u/.local/share/icons/hicolor/256x256/apps/"
                       "shop.velmora.manager.png\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\nX-Velmora-App-ID=shop.velmora.manager\n"), std::string::npos);

  // A path a launcher would read differently, or one that depends on the launcher's folder.
  for (const char* bad : {"icons/shop.velmora.manager.png", "/x/new\nIcon=evil", ""}) {
    link.icon = bad;
    EXPECT_FALSE(shell_link_text(link)) << bad;
  }
}

TEST(ShellLinks, WritesANewFileButRefusesWhatALauncherCannotHoldAndNeverReplaces) {
  test::TempDir tmp;
  const fs::path desktop = tmp / "not yet there" / "Desktop";
  const fs::path file = desktop / "Velmora Manager.desktop";

  for (const std::string& bad :
       std::vector<std::string>{"/x/new\nline", "/x/tab\there", "/x/\xff\xfe", ""}) {
    const auto written = write_shell_link(file, link_to(bad));
    EXPECT_FALSE(written) << bad;
    EXPECT_FALSE(fs::exists(file)) << bad;
  }
  ShellLink bad_id = link_to("/opt/velmora/velmora-manager");
  bad_id.app_id = "shop\n[Desktop Entry]";
  EXPECT_FALSE(write_shell_link(file, bad_id));

  ASSERT_TRUE(write_shell_link(file, link_to("/opt/velmora/velmora-manager")));
  EXPECT_EQ(test::read_file(file), *shell_link_text(link_to("/opt/velmora/velmora-manager")));
  EXPECT_TRUE((fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // Something already there stays as it is.
  ASSERT_TRUE(write_shell_link(file, link_to("/somewhere/else")));
  EXPECT_EQ(exec_line(test::read_file(file)), "Exec=\"/opt/velmora/velmora-manager\"");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(desktop)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{file});  // no temporary file either
}

}  // namespace
}  // namespace vm::platform
