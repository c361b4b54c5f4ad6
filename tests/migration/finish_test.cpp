// The finish of a move in process, where the harness cannot reach: an edition that changes between
// the two verifications, a retirement that fails, and one that leaves a stale old manager in
// place. A real edition (record, registry entry, marker, signed program) in a temporary folder;
// the signature reader and the retirement are stand-ins that record what they were asked.
#include "migration/finish.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install/registry.hpp"
#include "migration/handoff.hpp"
#include "migration/legacy_values.hpp"
#include "migration/purchases.hpp"
#include "platform/linux/registry_store.hpp"
#include "support/edition_layout.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSlug = "halvex-msfs-2024";
constexpr std::string_view kApp = "Halvex2024";
constexpr std::string_view kMakerSubject =
    "CN=Velmora Software Ltd., O=Velmora Software Ltd., C=SE";

// Every program carries the maker's valid signature; `on_check` runs as each file is read.
class StandInSignatures final : public platform::Authenticode {
 public:
  std::expected<platform::FileSignature, std::string> file_signature(
      const fs::path& file) const override {
    checked.push_back(file);
    if (on_check) on_check(file);
    return platform::FileSignature{platform::SignatureStatus::Valid,
                                   std::string(kMakerSubject),
                                   {std::string(kMakerSigningName)}};
  }
  std::function<void(const fs::path&)> on_check;
  mutable std::vector<fs::path> checked;
};

class StandInRetirement final : public LegacyRetirement {
 public:
  std::expected<std::string, std::string> run(bool removal) override {
    runs.push_back(removal);
    return answer;
  }
  std::expected<std::string, std::string> answer = std::string();
  std::vector<bool> runs;
};

class FinishTest : public ::testing::Test {
 public:
  void SetUp() override {
    reset_handoff_state_for_tests();
    handoff_ready = true;
    ASSERT_NO_FATAL_FAILURE(edition.put_in_place(store));
    test::write_file(old_manager_purchases_path(),
                     R"({"purchases":[{"slug":"halvex","simulators":["msfs2024"]}]})");
    Journal journal;
    journal.started = 1;
    journal.products = {std::string(kSlug)};
    journal.guided_account = "mara.ellison@example.com";
    ASSERT_TRUE(save_journal(journal));
    shop::LibraryItem item;
    item.product.slug = kSlug;
    item.install =
        shop::InstallSource{"feed", "https://downloads.velmora.shop/feed/halvex2024/latest.json",
                            std::string(kApp), std::string(kApp)};
    library.items = {item};
  }
  void TearDown() override { reset_handoff_state_for_tests(); }

  fs::path exe() const { return folder / (std::string(kApp) + ".exe"); }

  std::expected<MigrationView, std::string> finish() {
    return finish_migration(library,
                            FinishFacilities{store, signatures, retirement,
                                             [this]() -> std::expected<std::string, std::string> {
                                               return (tmp / "self.exe").string();
                                             }});
  }

  test::TempDir tmp;
  test::ScopedUserEnv env{tmp.path()};
  platform::RegistryStore store{tmp / "registry"};
  fs::path folder = tmp / "Programs" / std::string(kApp);
  test::EditionLayout edition{folder, kSlug, kApp, "3.0.0"};
  StandInSignatures signatures;
  StandInRetirement retirement;
  shop::Library library;
};

TEST_F(FinishTest, AnEditionThatChangesBetweenTheTwoVerificationsStopsBeforeTheRetirement) {
  // The program changes while its signature is read, after its first proof was taken.
  signatures.on_check = [this](const fs::path& file) {
    if (file == exe()) test::write_file(exe(), "MZ changed");
  };
  const Journal before = *load_journal();
  const auto refused = finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAppChangedText);
  EXPECT_TRUE(retirement.runs.empty());
  EXPECT_EQ(*load_journal(), before);
  // The program's own file is checked first, then the edition's.
  ASSERT_EQ(signatures.checked.size(), 2u);
  EXPECT_EQ(signatures.checked[0], tmp / "self.exe");
  EXPECT_EQ(signatures.checked[1], exe());
}

TEST_F(FinishTest, TheRetirementsAnswerDecidesTheRecord) {
  struct Case {
    std::string label;
    std::expected<std::string, std::string> script;
    std::optional<bool> retained;  // none: the finish fails with the script's text
  };
  const std::vector<Case> cases = {
      {"retired", std::string(), false},
      {"a stale registration left in place", std::string("legacy-executable-missing\n"), true},
      {"a failure rolled back by the script",
       std::unexpected(
           std::string("Exit the old Manager, including its tray icon, and try again.\n")),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    retirement.runs.clear();
    retirement.answer = c.script;
    auto view = finish();
    ASSERT_EQ(retirement.runs, std::vector<bool>{true});
    const Journal journal = *load_journal();
    if (c.retained) {
      ASSERT_TRUE(view) << view.error();
      EXPECT_TRUE(journal.complete);
      EXPECT_EQ(journal.old_manager_retained, *c.retained);
      EXPECT_EQ(view->journal, journal);
      // A complete record is only read: nothing is checked or run again.
      retirement.runs.clear();
      signatures.checked.clear();
      EXPECT_TRUE(finish());
      EXPECT_TRUE(retirement.runs.empty());
      EXPECT_TRUE(signatures.checked.empty());
    } else {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error(), c.script.error());
      EXPECT_FALSE(journal.complete);
    }
    fs::remove_all(tmp.path());
  }
}

}  // namespace
}  // namespace vm
