/*
 * Checks the migration hand-off state. capture_migration_args stores a nonce only from a list
 * holding the exact "--legacy-migration" switch and a well-formed "--migration-nonce" value, and
 * remember_process_args records the process's own arguments. legacy_migration_launch combines both
 * records, and write_handoff_ready writes a compact ready file and sets handoff_ready. The state
 * is process-wide, so every test resets it before and after, and per-case loops reset it again.
 */
#include "migration/handoff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A valid nonce is exactly 64 hexadecimal digits. kMixed is also 64 digits, mixing both cases, and
// kOther is a third valid value.
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kMixed = "ABCDEF0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEFabcd";
const std::string kOther = std::string(64, 'e');

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override { vm::reset_handoff_state_for_tests(); }
  void TearDown() override { vm::reset_handoff_state_for_tests(); }
};

// Read from the cases: the switch and the nonce may come in either order among other arguments,
// and the switch must match exactly. Only the first "--migration-nonce" counts, and its value is
// the next argument, even when that is the switch again. The "=" form is not accepted.
TEST_F(HandoffTest, CapturesTheNonceOnlyFromAWellFormedHandoff) {
  struct Case {
    std::string label;
    Args args;
    std::optional<std::string> nonce;
  };
  const std::vector<Case> cases = {
      {"switch then nonce", {"prog", "--legacy-migration", "--migration-nonce", kLower}, kLower},
      {"nonce then switch", {"prog", "--migration-nonce", kLower, "--legacy-migration"}, kLower},
      {"upper and lower case kept",
       {"prog", "--legacy-migration", "--migration-nonce", kMixed},
       kMixed},
      {"other arguments around",
       {"prog", "--autostart", "--migration-nonce", kLower, "x", "--legacy-migration"},
       kLower},
      {"no switch", {"prog", "--migration-nonce", kLower}, std::nullopt},
      {"switch in capitals",
       {"prog", "--LEGACY-MIGRATION", "--migration-nonce", kLower},
       std::nullopt},
      {"switch with more text",
       {"prog", "--legacy-migration=1", "--migration-nonce", kLower},
       std::nullopt},
      {"63 digits",
       {"prog", "--legacy-migration", "--migration-nonce", kLower.substr(1)},
       std::nullopt},
      {"65 digits",
       {"prog", "--legacy-migration", "--migration-nonce", kLower + "a"},
       std::nullopt},
      {"a g among the digits",
       {"prog", "--legacy-migration", "--migration-nonce", kLower.substr(0, 63) + "g"},
       std::nullopt},
      {"a space among the digits",
       {"prog", "--legacy-migration", "--migration-nonce", " " + kLower.substr(1)},
       std::nullopt},
      {"bad first nonce hides a good second one",
       {"prog", "--legacy-migration", "--migration-nonce", kLower.substr(1), "--migration-nonce",
        kOther},
       std::nullopt},
      {"nonce switch followed by itself",
       {"prog", "--legacy-migration", "--migration-nonce", "--migration-nonce", kLower},
       std::nullopt},
      {"nonce switch as the last argument",
       {"prog", "--legacy-migration", "--migration-nonce"},
       std::nullopt},
      {"nonce joined with =",
       {"prog", "--legacy-migration", "--migration-nonce=" + kLower},
       std::nullopt},
      {"the switch alone", {"--legacy-migration"}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A valid capture stays until reset, so each case starts from an empty state.
    vm::reset_handoff_state_for_tests();
    vm::capture_migration_args(c.args);
    EXPECT_EQ(vm::migration_nonce(), c.nonce) << c.label;
  }
}

// A later valid hand-off replaces the stored nonce, while a malformed or missing one leaves it as
// it was.
TEST_F(HandoffTest, ALaterValidHandoffReplacesTheNonceAndAnInvalidOneKeepsIt) {
  vm::capture_migration_args({"prog", "--legacy-migration", "--migration-nonce", kLower});
  ASSERT_EQ(vm::migration_nonce(), kLower);

  vm::capture_migration_args({"prog", "--legacy-migration", "--migration-nonce", "short"});
  EXPECT_EQ(vm::migration_nonce(), kLower);
  vm::capture_migration_args({"prog"});
  EXPECT_EQ(vm::migration_nonce(), kLower);

  vm::capture_migration_args({"prog", "--migration-nonce", kMixed, "--legacy-migration"});
  EXPECT_EQ(vm::migration_nonce(), kMixed);
}

// A legacy launch needs the switch in the remembered process arguments or a captured nonce. A
// nonce without the switch gives neither.
TEST_F(HandoffTest, ALegacyLaunchNeedsTheSwitchInOurOwnArgumentsOrACapturedNonce) {
  EXPECT_FALSE(vm::legacy_migration_launch());

  // A nonce without the switch is not captured and does not make a legacy launch.
  const Args nonce_only{"prog", "--migration-nonce", kLower};
  vm::capture_migration_args(nonce_only);
  vm::remember_process_args(nonce_only);
  EXPECT_FALSE(vm::legacy_migration_launch());

  // The switch with a malformed nonce: nothing captured, still a legacy launch.
  vm::reset_handoff_state_for_tests();
  const Args malformed{"prog", "--legacy-migration", "--migration-nonce", "xyz"};
  vm::capture_migration_args(malformed);
  vm::remember_process_args(malformed);
  EXPECT_EQ(vm::migration_nonce(), std::nullopt);
  EXPECT_TRUE(vm::legacy_migration_launch());

  // A normal start that later receives a second start's hand-off.
  vm::reset_handoff_state_for_tests();
  vm::remember_process_args({"prog"});
  vm::capture_migration_args({"prog", "--legacy-migration", "--migration-nonce", kLower});
  EXPECT_TRUE(vm::legacy_migration_launch());
}

class HandoffFileTest : public HandoffTest {
 protected:
  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env{tmp.path()};
  // The ready file lives in the data folder, which ScopedUserEnv places inside the temporary
  // folder.
  fs::path file() const { return env.folders().data_dir() / "legacy-handoff-ready.json"; }
};

// The data folder does not exist yet, so the write must create it. The nonce is stored exactly as
// received, case included, and no temporary file is left under either name.
TEST_F(HandoffFileTest, WritesTheCompactReadyFileWithTheNonceAsReceived) {
  vm::capture_migration_args({"prog", "--migration-nonce", kMixed, "--legacy-migration"});
  ASSERT_FALSE(fs::exists(env.folders().data_dir()));

  ASSERT_TRUE(vm::write_handoff_ready());
  EXPECT_EQ(vm::test::read_file(file()), "{\"nonce\":\"" + kMixed + "\",\"ready\":true}");
  EXPECT_TRUE(vm::handoff_ready.load());
  EXPECT_FALSE(fs::exists(env.folders().data_dir() / "legacy-handoff-ready.tmp"));
  EXPECT_FALSE(fs::exists(env.folders().data_dir() / "legacy-handoff-ready.json.tmp"));

  // A second call writes the same bytes again over the first.
  vm::test::write_file(file(), "stale content that is longer than the record itself........");
  ASSERT_TRUE(vm::write_handoff_ready());
  EXPECT_EQ(vm::test::read_file(file()), "{\"nonce\":\"" + kMixed + "\",\"ready\":true}");
}

// With no captured nonce the call still succeeds and sets the flag, but it creates neither the
// file nor the data folder.
TEST_F(HandoffFileTest, WithoutANonceNoFileIsWrittenButTheFlagIsSet) {
  vm::remember_process_args({"prog", "--legacy-migration"});
  ASSERT_TRUE(vm::write_handoff_ready());
  EXPECT_TRUE(vm::handoff_ready.load());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(env.folders().data_dir()));
}

TEST_F(HandoffFileTest, AFailedWriteAnswersTheErrorAndLeavesTheFlagUnset) {
  vm::capture_migration_args({"prog", "--legacy-migration", "--migration-nonce", kLower});
  // A regular file where the data folder belongs makes folder creation fail. The error text
  // carries the system message, and handoff_ready stays false.
  vm::test::write_file(env.folders().data_dir(), "a file where the data folder belongs");
  auto written = vm::write_handoff_ready();
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("Not a directory"), std::string::npos) << written.error();
  EXPECT_FALSE(vm::handoff_ready.load());
}

}  // namespace
