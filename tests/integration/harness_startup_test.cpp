// The setup hook, the close rule and a second start's hand-over, driven through the real harness
// process with its headless window (`--setup` runs the hook before any call).
#include <gtest/gtest.h>

#include <filesystem>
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

const std::string kMarkerLine =
    "INFO  DRX_LEGACY_MIGRATION_V1: account-confirmed migration available on explicit handoff";
const std::string kStartingLine = "INFO  Velmora Manager 0.2.41 starting";

class HarnessStartupTest : public ::testing::Test {
 protected:
  HarnessOptions options(Strings program_args = {}) const {
    HarnessOptions o;
    o.env = folders.env();
    // A closed port on loopback: the start-up task's feed check and report stay on the machine.
    o.harness_args = {"--setup", "--shop-origin", "https://127.0.0.1:9"};
    o.program_args = std::move(program_args);
    return o;
  }

  // The window actions of the setup hook: those written before the answer to a first call (the
  // hook runs before any call).
  static Strings setup_actions(HarnessClient& h) {
    const Json answer = h.call("app_info");
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    Strings actions;
    for (const Json& line : h.lines()) {
      if (line.contains("id")) break;
      if (line.contains("window")) actions.push_back(line["window"]);
    }
    return actions;
  }

  // The log's messages, without those of the start-up task's feed check and "start" report:
  // they run in the background and are logged whenever they end.
  std::vector<std::string> log_messages() const {
    auto out = vm::test::log_messages(folders.log_file());
    std::erase_if(out, [](const std::string& m) { return vm::test::from_startup_task(m); });
    return out;
  }

  fs::path marker() const { return folders.data_dir() / "show-next-start"; }

  vm::test::TempDir tmp;
  vm::test::UserFolders folders{tmp.path()};
};

TEST_F(HarnessStartupTest, NormalStartShowsAndFocusesTheWindow) {
  HarnessClient h(options());
  EXPECT_EQ(setup_actions(h), (Strings{"show", "focus"}));
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(log_messages(), (Strings{kMarkerLine, kStartingLine}));
}

TEST_F(HarnessStartupTest, LoginStartWithoutTheTrayShowsTheWindowMinimised) {
  HarnessClient h(options({"--autostart"}));
  EXPECT_EQ(setup_actions(h), (Strings{"minimize", "show"}));
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(log_messages(),
            (Strings{kMarkerLine, kStartingLine, "INFO  started at login, minimized"}));
}

TEST_F(HarnessStartupTest, LoginStartWhoseTrayIconCannotBeAddedWarnsAndShowsMinimised) {
  vm::test::write_file(folders.settings_file(), R"({"close_to_tray": true})");
  HarnessClient h(options({"--autostart"}));
  EXPECT_EQ(setup_actions(h), (Strings{"minimize", "show"}));
  // Close to tray is off for this run, so closing the window ends the program.
  h.send_line(R"({"control":"close"})");
  EXPECT_TRUE(h.wait_for_line(HarnessClient::window_action("exit"), 30s));
  EXPECT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(log_messages(),
            (Strings{kMarkerLine, kStartingLine,
                     "WARN  the tray icon could not be added: no system tray is available",
                     "INFO  started at login, minimized"}));
}

TEST_F(HarnessStartupTest, TheShowNextStartMarkerMakesOneLoginStartANormalOne) {
  vm::test::write_file(marker(), "");
  {
    HarnessClient h(options({"--autostart"}));
    EXPECT_EQ(setup_actions(h), (Strings{"show", "focus"}));
    ASSERT_EQ(h.close_input_and_wait(), 0);
  }
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(log_messages(), (Strings{kMarkerLine, kStartingLine}));
  {
    HarnessClient h(options({"--autostart"}));
    EXPECT_EQ(setup_actions(h), (Strings{"minimize", "show"}));
  }
}

TEST_F(HarnessStartupTest, OnlyTheExactAutostartSwitchMakesALoginStart) {
  for (const std::string arg : {"--AUTOSTART", "--autostart=1", "autostart", "--autostarts"}) {
    HarnessClient h(options({arg}));
    EXPECT_EQ(setup_actions(h), (Strings{"show", "focus"})) << arg;
  }
}

TEST_F(HarnessStartupTest, ASecondStartBringsTheWindowBackAndTellsThePage) {
  HarnessClient h(options());
  setup_actions(h);
  // The start-up task publishes the opened start-up gate on its own; let it pass first.
  ASSERT_TRUE(h.wait_for_line(HarnessClient::event_named("update-state"), 30s));
  const std::size_t before = h.lines().size();
  h.send_line(R"({"control":"second-instance","args":["prog","--autostart"],"cwd":"/elsewhere"})");
  ASSERT_TRUE(h.wait_for_line(HarnessClient::event_named("migration-handoff"), 30s, before));
  Strings after;
  for (std::size_t i = before; i < h.lines().size(); ++i) {
    const Json line = h.lines()[i];
    if (line.contains("window")) after.push_back(line["window"]);
    if (line.contains("event")) {
      after.push_back("event " + line["event"].get<std::string>());
      EXPECT_TRUE(line["payload"].is_null());
    }
  }
  EXPECT_EQ(after, (Strings{"show", "unminimize", "focus", "event migration-handoff"}));
  ASSERT_EQ(h.close_input_and_wait(), 0);
  EXPECT_EQ(log_messages(),
            (Strings{kMarkerLine, kStartingLine, "INFO  another start handed over to this one"}));
}

TEST_F(HarnessStartupTest, ClosingTheWindowWithCloseToTrayOffEndsWithZero) {
  HarnessClient h(options());
  setup_actions(h);
  h.send_line(R"({"control":"close"})");
  auto exit = h.wait_for_line(HarnessClient::window_action("exit"), 30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 0);
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

}  // namespace
