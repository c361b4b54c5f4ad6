// Start at login against the registry and the desktop's autostart entry: what counts as set and
// blocked, and which failures of the registry fail the switch (a registry that fails on purpose
// stands in for Windows' refusals).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_state.hpp"
#include "lib/app.hpp"
#include "platform/autostart.hpp"
#include "platform/linux/registry_store.hpp"
#include "platform/shell_links.hpp"
#include "support/temp_dir.hpp"

namespace vm::desktop {
namespace {

using platform::Hive;
using platform::RegistryErrc;
using platform::RegistryError;
using platform::RegistryResult;
using platform::RegistryValue;

// The one name used for the Run value, the StartupApproved value and the desktop's autostart
// entry.
constexpr std::string_view kName = "Velmora Manager";

// The store in a temporary folder, with chosen operations failing.
class FailingRegistry final : public platform::Registry {
 public:
  // Every call is passed to a real store under root unless failures names its operation.
  explicit FailingRegistry(std::filesystem::path root) : store_(std::move(root)) {}

  // "create_key", "write_value", "key_exists", "delete_value <key>" fail with `code`.
  std::map<std::string, RegistryErrc> failures;
  // Test setup and checks go through store() directly, so a configured failure never hits them.
  platform::RegistryStore& store() { return store_; }

  // Reads, listing and delete_tree are never failed, so state can always be read and cleared
  // between cases.
  RegistryResult<RegistryValue> read_value(Hive h, std::string_view k,
                                           std::string_view n) const override {
    return store_.read_value(h, k, n);
  }
  RegistryResult<bool> key_exists(Hive h, std::string_view k) const override {
    // Fails for any key, since the entry is named by the operation alone.
    if (auto f = failure("key_exists")) return std::unexpected(*f);
    return store_.key_exists(h, k);
  }
  RegistryResult<std::vector<std::string>> subkeys(Hive h, std::string_view k) const override {
    return store_.subkeys(h, k);
  }
  RegistryResult<std::vector<std::string>> value_names(Hive h, std::string_view k) const override {
    return store_.value_names(h, k);
  }
  RegistryResult<void> create_key(Hive h, std::string_view k) override {
    if (auto f = failure("create_key")) return std::unexpected(*f);
    return store_.create_key(h, k);
  }
  RegistryResult<void> write_value(Hive h, std::string_view k, std::string_view n,
                                   const RegistryValue& v) override {
    if (auto f = failure("write_value")) return std::unexpected(*f);
    return store_.write_value(h, k, n, v);
  }
  RegistryResult<void> delete_value(Hive h, std::string_view k, std::string_view n) override {
    // The key is part of the name here, so a case can fail the Run value's removal without failing
    // the StartupApproved one, or the reverse.
    if (auto f = failure("delete_value " + std::string(k))) return std::unexpected(*f);
    return store_.delete_value(h, k, n);
  }
  RegistryResult<void> delete_tree(Hive h, std::string_view k) override {
    return store_.delete_tree(h, k);
  }

 private:
  std::optional<RegistryError> failure(const std::string& op) const {
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    // The fixed message is what the expected errors end with.
    return RegistryError{it->second, "refused by the test"};
  }
  platform::RegistryStore store_;
};

class StartWithWindowsTest : public ::testing::Test {
 protected:
  // The key is made before the value is written into it. An ASSERT failure here ends only this
  // helper, and the test goes on.
  void put(std::string_view key, const RegistryValue& value) {
    ASSERT_TRUE(registry_.store().create_key(Hive::CurrentUser, key));
    ASSERT_TRUE(registry_.store().write_value(Hive::CurrentUser, key, kName, value));
  }
  bool has(std::string_view key) {
    return registry_.store().read_value(Hive::CurrentUser, key, kName).has_value();
  }

  test::TempDir tmp_;
  test::ScopedUserEnv env_{tmp_.path()};
  FailingRegistry registry_{tmp_ / "registry"};
  AppState state_;
  Runtime runtime_{1, 1};
  // app_ is declared last because it holds state_, runtime_ and registry_, which must be built
  // first.
  App app_{state_, runtime_, Platform{.registry = &registry_}};
};

TEST_F(StartWithWindowsTest, TheRunValueCountsOnlyAsNonBlankTextAndTheApprovalByteDecidesTheBlock) {
  struct Case {
    std::string what;
    std::optional<RegistryValue> run;
    std::optional<RegistryValue> approved;
    bool set;
    std::uint8_t approval;
  };
  const std::string command = "\"C:\\Velmora\\Manager.exe\" --autostart";
  const auto text = RegistryValue::string(command);
  // Only a text kind with a non-blank entry sets the value; blanks include no-break spaces, and a
  // DWORD does not count. The approval is the first byte of a binary value, 0 when absent or
  // empty, and 1 for the DWORD of 1; for example, {3, 0, 0, 0} gives 3.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, false, 0},
      {"set", text, std::nullopt, true, 0},
      {"spaces only", RegistryValue::string(" \t "), RegistryValue::binary({3}), false, 3},
      {"no-break spaces only", RegistryValue::string("\xc2\xa0\xe3\x80\x80"), std::nullopt, false,
       0},
      {"a DWORD", RegistryValue::dword(1), std::nullopt, false, 0},
      {"expandable text", RegistryValue::expand_string(command), std::nullopt, true, 0},
      {"a list of blanks", RegistryValue::multi_string({"", " "}), std::nullopt, false, 0},
      {"a list", RegistryValue::multi_string({command}), std::nullopt, true, 0},
      {"disabled in Windows", text, RegistryValue::binary({3, 0, 0, 0}), true, 3},
      {"enabled in Windows", text, RegistryValue::binary({2, 0, 0, 0}), true, 2},
      {"an empty approval", text, RegistryValue::binary({}), true, 0},
      {"an approval of another type", text, RegistryValue::dword(1), true, 1},
  };
  // The desktop's entry starts the same program, so the registry alone decides.
  ASSERT_TRUE(platform::write_autostart_entry(kName, "C:\\Velmora\\Manager.exe", {"--autostart"}));
  for (const Case& c : cases) {
    (void)registry_.store().delete_tree(Hive::CurrentUser, "Software");
    if (c.run) put(kRunKey, *c.run);
    if (c.approved) put(kStartupApprovedKey, *c.approved);
    // read_startup_entry reports the approval even when the Run value does not count, so "spaces
    // only" still reads the approval 3.
    const StartupEntry entry = read_startup_entry(registry_);
    EXPECT_EQ(entry.entry_set, c.set) << c.what;
    EXPECT_EQ(entry.approval, c.approval) << c.what;
    const DesktopState state = read_desktop_state(app_);
    // An odd approval blocks and an even one allows: 3 % 2 == 1 blocks, while 2 and 0 mean on.
    // With no counting value, neither flag is set.
    EXPECT_EQ(state.start_with_windows, c.set && c.approval % 2 == 0) << c.what;
    EXPECT_EQ(state.startup_blocked, c.set && c.approval % 2 == 1) << c.what;
    // Neither of these flags changes with the registry's contents in any of these cases.
    EXPECT_TRUE(state.startup_allowed);
    EXPECT_TRUE(state.shortcut_allowed);
  }
}

TEST_F(StartWithWindowsTest, TheAutostartEntryAgreesOnlyWhenItStartsTheRunValuesProgramAtLogin) {
  // Built by run_value_data, so the command has the quoted path and --autostart, as the Run value
  // does.
  const std::string command = run_value_data("/opt/Velmora Manager/velmora-manager");
  using Entry = platform::AutostartEntry;
  struct Case {
    std::string what;
    std::optional<Entry> entry;
    bool agrees;
  };
  for (const Case& c : std::vector<Case>{
           {"the same program", Entry{{"/opt/Velmora Manager/velmora-manager", "--autostart"}},
            true},
           {"the same, disabled by the desktop",
            Entry{{"/opt/Velmora Manager/velmora-manager", "--autostart"}, true}, true},
           {"no entry", std::nullopt, false},
           {"another program (stale)", Entry{{"/old/velmora-manager", "--autostart"}}, false},
           {"without the argument", Entry{{"/opt/Velmora Manager/velmora-manager"}}, false},
           {"another argument", Entry{{"/opt/Velmora Manager/velmora-manager", "--hidden"}}, false},
           {"one more argument",
            Entry{{"/opt/Velmora Manager/velmora-manager", "--autostart", "x"}}, false},
       }) {
    // The entry's disabled flag is not compared. The entry agrees only when its arguments are
    // exactly the program and "--autostart".
    EXPECT_EQ(autostart_agrees(command, c.entry), c.agrees) << c.what;
  }
}

TEST_F(StartWithWindowsTest, TheRunValueIsTheQuotedProgramPathAndTheSwitch) {
  EXPECT_EQ(run_value_data("/opt/Velmora Manager/velmora-manager"),
            "\"/opt/Velmora Manager/velmora-manager\" --autostart");
  // A blocking approval byte is set first, and switching on must remove it so the start is not
  // left blocked.
  put(kStartupApprovedKey, RegistryValue::binary({3}));
  ASSERT_TRUE(set_start_with_windows(app_, true));
  const auto written = registry_.store().read_value(Hive::CurrentUser, kRunKey, kName);
  ASSERT_TRUE(written);
  // The value is built from the running program's file, not the sample path above.
  EXPECT_EQ(*written, RegistryValue::string(run_value_data(*platform::program_file())));
  EXPECT_FALSE(has(kStartupApprovedKey));
  const auto entry = platform::read_autostart_entry(kName);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->command,
            (std::vector<std::string>{platform::program_file()->string(), "--autostart"}));
  EXPECT_TRUE(read_desktop_state(app_).start_with_windows);
}

TEST_F(StartWithWindowsTest, OnlyARegistryThatSaysNotFoundLetsSwitchingOffSucceed) {
  struct Case {
    std::string what;
    std::string failing;
    RegistryErrc code;
    bool on;
    std::optional<std::string> error;  // the message's start; none: success
    bool run_left;
    bool approved_left;
    std::optional<std::string> autostart;  // the program the entry starts afterwards; none: gone
  };
  // Built the same way FailingRegistry names a delete_value failure, with the key appended.
  const std::string run_delete = "delete_value " + std::string(kRunKey);
  const std::string approved_delete = "delete_value " + std::string(kStartupApprovedKey);
  const std::string old = "/old/velmora-manager";
  const std::string self = platform::program_file()->string();
  // Tracing "the value is gone already": the failed delete returns NotFound before the store is
  // touched, so the Run value is still there. Yet switching off succeeds and removes both the
  // StartupApproved value and the autostart entry. Access denied or an I/O error on that delete
  // fail the switch and also leave the StartupApproved value. Switching on with create_key failing
  // leaves the old value and the old entry as they were.
  const std::vector<Case> cases = {
      {"the value is gone already", run_delete, RegistryErrc::NotFound, false, std::nullopt, true,
       false, std::nullopt},
      {"access denied", run_delete, RegistryErrc::AccessDenied, false,
       "could not remove the Run value: refused by the test", true, true, std::nullopt},
      {"an I/O error", run_delete, RegistryErrc::Io, false,
       "could not remove the Run value: refused by the test", true, true, std::nullopt},
      {"a Run key that cannot be opened", "key_exists", RegistryErrc::AccessDenied, false,
       std::nullopt, true, false, std::nullopt},
      {"a StartupApproved value that stays (off)", approved_delete, RegistryErrc::AccessDenied,
       false, std::nullopt, false, true, std::nullopt},
      {"a StartupApproved value that stays (on)", approved_delete, RegistryErrc::AccessDenied, true,
       std::nullopt, true, true, self},
      {"the Run key cannot be made", "create_key", RegistryErrc::AccessDenied, true,
       "could not open the Run key: refused by the test", true, true, old},
      // The entry written just before is taken away again: nothing starts that reads as off.
      {"the Run value cannot be written", "write_value", RegistryErrc::Io, true,
       "could not write the Run value: refused by the test", true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from the same state: the old program's Run value, a blocking approval byte
    // and an old autostart entry. Only after that setup is the case's one failure armed.
    registry_.failures.clear();
    put(kRunKey, RegistryValue::string(run_value_data(old)));
    put(kStartupApprovedKey, RegistryValue::binary({3}));
    ASSERT_TRUE(platform::write_autostart_entry(kName, old, {"--autostart"}));
    registry_.failures[c.failing] = c.code;
    const auto result = set_start_with_windows(app_, c.on);
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      // Every failure has the kind io and a message naming the step, followed by the registry's
      // text.
      EXPECT_EQ(result.error(), command_error("io", *c.error)) << c.what;
    } else {
      // The message after << is only built when the check fails, that is when result holds an
      // error.
      EXPECT_TRUE(result) << c.what << ": " << result.error().message;
    }
    EXPECT_EQ(has(kRunKey), c.run_left) << c.what;
    EXPECT_EQ(has(kStartupApprovedKey), c.approved_left) << c.what;
    // The autostart entry is read back to see whether the switch removed or rewrote it.
    const auto entry = platform::read_autostart_entry(kName);
    EXPECT_EQ(entry.has_value(), c.autostart.has_value()) << c.what;
    if (entry && c.autostart) {
      EXPECT_EQ(entry->command, (std::vector<std::string>{*c.autostart, "--autostart"})) << c.what;
    }
  }
}

}  // namespace
}  // namespace vm::desktop
