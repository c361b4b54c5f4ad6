// The tray icon's handlers: which mouse events bring the window forward, what the menu items do,
// and a window shell that has no tray at all.
#include "desktop/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/app.hpp"
#include "support/event_shell.hpp"
#include "support/temp_dir.hpp"

namespace vm::desktop {
namespace {

using platform::TrayIconEvent;
using Kind = TrayIconEvent::Kind;
using Button = TrayIconEvent::Button;

class TrayHandlersTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  test::ScopedUserEnv env_{tmp_.path()};
  AppState state_;
  test::EventShell shell_;
  Runtime runtime_{1, 1};
  App app_{state_, runtime_, Platform{.shell = &shell_}};
};

TEST_F(TrayHandlersTest, OnlyTheLeftButtonsReleaseBringsTheWindowForward) {
  const std::vector<std::string> brought{"show", "unminimize", "focus"};
  for (Kind kind :
       {Kind::Press, Kind::Release, Kind::DoubleClick, Kind::Enter, Kind::Move, Kind::Leave}) {
    for (Button button : {Button::None, Button::Left, Button::Right, Button::Middle}) {
      shell_.clear();
      state_.hidden_in_tray = true;
      on_tray_icon(app_, {kind, button});
      const bool shows = kind == Kind::Release && button == Button::Left;
      EXPECT_EQ(shell_.calls(), shows ? brought : std::vector<std::string>{})
          << static_cast<int>(kind) << " " << static_cast<int>(button);
      EXPECT_EQ(state_.hidden_in_tray.load(), !shows);
    }
  }
}

TEST_F(TrayHandlersTest, MenuItemsOpenOrQuitAndAnythingElseIsIgnored) {
  on_tray_menu(app_, "open");
  on_tray_menu(app_, "Open");
  on_tray_menu(app_, "");
  on_tray_menu(app_, "quit");
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"show", "unminimize", "focus", "exit 0"}));

  // While an update is about to exit the window is left alone, but quitting still quits.
  shell_.clear();
  state_.exiting_for_update = true;
  on_tray_menu(app_, "open");
  on_tray_icon(app_, {Kind::Release, Button::Left});
  on_tray_menu(app_, "quit");
  EXPECT_EQ(shell_.calls(), std::vector<std::string>{"exit 0"});
}

TEST_F(TrayHandlersTest, AShellWithoutATrayCannotShowAnIconButHidingOneIsNoFailure) {
  const auto shown = set_tray(app_, true);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "this window shell has no system tray");
  EXPECT_TRUE(set_tray(app_, false));
}

}  // namespace
}  // namespace vm::desktop
