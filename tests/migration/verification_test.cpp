// The verification of installed editions: the record, the Apps-and-features entry, the edition
// marker and the executable's hash, with real files, the registry emulation and a signed program;
// and the ownership of a product in the user's library.
#include "migration/verification.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unix_time.hpp"
#include "install/registry.hpp"
#include "platform/linux/registry_store.hpp"
#include "support/edition_layout.hpp"
#include "support/fifo.hpp"
#include "support/signed_programs.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryValue;

constexpr std::string_view kSlug = "halvex-msfs-2024";
constexpr std::string_view kApp = "Halvex2024";
const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// SHA-256 of no bytes, of "abc" and of one million "a" (FIPS 180-2 test vectors).
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kMillionASha256 =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

class VerifyInstalledTest : public ::testing::Test {
 public:
  void SetUp() override { reset(); }

  // An edition as this Manager installs it, nothing of it in place yet.
  void reset() {
    // Clearing the data folder, the program folder and the edition's Uninstall key undoes whatever
    // an earlier case put in place, so each pass of a test's loop starts from nothing.
    fs::remove_all(env.folders().data_dir());
    fs::remove_all(folder);
    (void)store.delete_tree(Hive::CurrentUser, kUninstall + std::string(kApp));
    // Assigning a fresh layout drops the changes an earlier case made to it; its version "5.2.1"
    // is the one a proof is later expected to carry.
    edition = test::EditionLayout(folder, kSlug, kApp, "5.2.1");
  }

  // Members are built in declaration order and all later ones use tmp, so tmp has to stay first.
  test::TempDir tmp;
  test::ScopedUserEnv env{tmp.path()};
  // The registry emulation keeps its keys under the temporary folder, so nothing outlives the
  // test.
  platform::RegistryStore store{tmp / "registry"};
  fs::path folder = tmp / "Programs" / std::string(kApp);
  test::EditionLayout edition{folder, kSlug, kApp, "5.2.1"};
};

// change edits the fixture's layout before it is put in place; error holds the expected text, or
// nothing when the case must give a proof.
struct Case {
  std::string label;
  std::function<void(VerifyInstalledTest&)> change;
  std::optional<std::string_view> error;  // none: a proof
};

// Cases with several parts missing show the order of the checks: with no record, no entry and no
// settings, the record's text is still the one reported, so the record is checked first.
TEST_F(VerifyInstalledTest, ChecksEachPartInOrder) {
  const std::vector<Case> cases = {
      {"the edition as installed", [](auto&) {}, std::nullopt},
      {"no record", [](auto& t) { t.edition.record_present = false; }, kInstallThroughManagerText},
      {"no record and nothing else",
       [](auto& t) {
         t.edition.record_present = false;
         t.edition.entry_version.reset();
         t.edition.config.reset();
       },
       kInstallThroughManagerText},
      {"no entry", [](auto& t) { t.edition.entry_version.reset(); }, kInstallationMissingText},
      {"no install-config.json", [](auto& t) { t.edition.config.reset(); },
       kAppSettingsUnreadableText},
      {"install-config.json not JSON", [](auto& t) { t.edition.config = "{\"distribution\":"; },
       kAppSettingsUnreadableText},
      {"install-config.json with a key twice",
       [](auto& t) { t.edition.config = R"({"product":"x","product":"halvex-msfs-2024"})"; },
       kAppSettingsUnreadableText},
      {"the record names another version", [](auto& t) { t.edition.record.version = "5.2.0"; },
       kEditionNotConfirmedText},
      {"versions equal only as numbers", [](auto& t) { t.edition.record.version = "v5.2.1"; },
       kEditionNotConfirmedText},
      {"a zip record", [](auto& t) { t.edition.record.kind = "zip"; }, kEditionNotConfirmedText},
      {"a setup-program record", [](auto& t) { t.edition.record.kind = "installer"; },
       kEditionNotConfirmedText},
      {"a record without sha256", [](auto& t) { t.edition.record.sha256.reset(); },
       kEditionNotConfirmedText},
      {"a marker naming another product",
       [](auto& t) {
         t.edition.config = test::edition_marker(kApp, std::string("halvex-msfs-2020"));
       },
       kEditionNotConfirmedText},
      {"a marker listing other products only",
       [](auto& t) {
         // Every listed element is text, but none is kSlug, so the edition is not confirmed.
         t.edition.config =
             test::edition_marker(kApp, json::Json::array({"halvex-msfs-2020", "halvex"}), true);
       },
       kEditionNotConfirmedText},
      {"a marker listing the product among others",
       [](auto& t) {
         // The number 7 in the list does not spoil it: an entry equal to kSlug is enough for a
         // proof.
         t.edition.config = test::edition_marker(
             kApp, json::Json::array({"halvex-msfs-2020", 7, std::string(kSlug)}), true);
       },
       std::nullopt},
      {"a list whose element is no text",
       [](auto& t) {
         // The slug nested one level down is not found, so only top-level text elements are
         // compared.
         t.edition.config = test::edition_marker(
             kApp, json::Json::array({json::Json::array({std::string(kSlug)})}), true);
       },
       kEditionNotConfirmedText},
      {"settings without the marker",
       [](auto& t) { t.edition.config = R"({"product":"halvex-msfs-2024","theme":"dark"})"; },
       kEditionNotConfirmedText},
      {"settings that are no object", [](auto& t) { t.edition.config = R"(["halvex-msfs-2024"])"; },
       kEditionNotConfirmedText},
      {"no executable", [](auto& t) { t.edition.exe.reset(); }, kInstalledAppUnreadableText},
  };
  // Each case runs reset, then change, then put_in_place; the change has to come before
  // put_in_place because only what is put in place is verified.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    c.change(*this);
    edition.put_in_place(store);
    // The two timestamps bracket the call, so proof->at must lie between them.
    const std::uint64_t before = unix_now();
    auto proof = verify_installed_product(store, kSlug);
    const std::uint64_t after = unix_now();
    if (c.error) {
      ASSERT_FALSE(proof);
      EXPECT_EQ(proof.error(), *c.error);
      // A failed verification must also leave the product not ready.
      EXPECT_FALSE(is_product_ready(store, kSlug));
      continue;
    }
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_GE(proof->at, before);
    EXPECT_LE(proof->at, after);
    EXPECT_EQ(proof->version, "5.2.1");
    // With the default layout the executable hashes like the signed maker.exe fixture, so the
    // layout's program has that file's bytes.
    EXPECT_EQ(proof->exe_hash, hash_file_sha256(test::signed_programs() / "maker.exe"));
    // 64 hex digits are the 256 bits of a SHA-256 hash.
    EXPECT_EQ(proof->exe_hash.size(), 64u);
  }
}

TEST_F(VerifyInstalledTest, OnlyProductsOfTheMoveAreVerified) {
  edition.put_in_place(store);
  // A trailing space, upper case and the empty slug are all refused, so slugs are compared
  // exactly.
  for (const char* slug : {"halvex", "halvex-msfs-2024 ", "HALVEX-MSFS-2024", ""}) {
    EXPECT_EQ(verify_installed_product(store, slug).error(), "Unknown migration product") << slug;
  }
}

TEST_F(VerifyInstalledTest, TheProofHashesTheExecutableAsItIsNow) {
  // An empty executable still hashes, to the empty input's SHA-256, so a zero-length file is no
  // error.
  edition.exe = "";
  edition.put_in_place(store);
  EXPECT_EQ(verify_installed_product(store, kSlug)->exe_hash, kEmptySha256);
  // Rebuilt or replaced since: the proof follows the file.
  test::write_file(folder / "Halvex2024.exe", std::string(1'000'000, 'a'));
  EXPECT_EQ(verify_installed_product(store, kSlug)->exe_hash, kMillionASha256);
}

// The X-Plane edition has its entry and marker but no record, so at first only the MSFS 2024
// edition is ready, and the unknown "nope" is left out.
TEST_F(VerifyInstalledTest, ReadyProductsKeepTheListsOrder) {
  edition.put_in_place(store);
  // The X-Plane edition: entry and marker, but no record of this Manager.
  test::EditionLayout xp(tmp / "Programs" / "HalvexXP", "halvex-x-plane-12", "HalvexXP", "3.0.0");
  xp.record_present = false;
  xp.config = R"({"distribution":"velmora-manager","product":"halvex-x-plane-12"})";
  xp.exe = "xp";
  xp.put_in_place(store);
  EXPECT_EQ(ready_products(store, {"halvex-x-plane-12", "halvex-msfs-2024", "nope"}),
            std::vector<std::string>{"halvex-msfs-2024"});

  // Once both records are saved, both products are ready, and the result follows the order of the
  // list passed in, whatever order the records were saved in.
  ASSERT_TRUE(install::save_installed({xp.record, edition.record}));
  EXPECT_EQ(ready_products(store, {"halvex-x-plane-12", "halvex-msfs-2024"}),
            (std::vector<std::string>{"halvex-x-plane-12", "halvex-msfs-2024"}));
  EXPECT_EQ(ready_products(store, {"halvex-msfs-2024", "halvex-x-plane-12"}),
            (std::vector<std::string>{"halvex-msfs-2024", "halvex-x-plane-12"}));
  // An empty list gives an empty result.
  EXPECT_TRUE(ready_products(store, {}).empty());
}

TEST(HashFile, ReadsTheWholeFileInPieces) {
  test::TempDir tmp;
  test::write_file(tmp / "abc", "abc");
  EXPECT_EQ(hash_file_sha256(tmp / "abc"), kAbcSha256);
  // Pieces of 64 KiB, the last one short.
  test::write_file(tmp / "million", std::string(1'000'000, 'a'));
  // One million bytes are 15 full 64 KiB pieces (983,040 bytes) followed by a short one of 16,960
  // bytes.
  EXPECT_EQ(hash_file_sha256(tmp / "million"), kMillionASha256);
  EXPECT_EQ(hash_file_sha256(tmp / "missing").error(), kInstalledAppUnreadableText);
  // A folder or a FIFO in the program's place is no file to read; a FIFO is never waited on.
  const std::expected<std::string, std::string> unreadable =
      std::unexpected(std::string(kInstalledAppUnreadableText));
  // Passing the temporary folder itself gives the same unreadable text as a missing file.
  EXPECT_EQ(hash_file_sha256(tmp.path()), unreadable);
  test::make_fifo(tmp / "fifo");
  EXPECT_EQ(test::without_waiting_on(tmp / "fifo", [&] { return hash_file_sha256(tmp / "fifo"); }),
            unreadable);
}

TEST(ReadJsonFile, AnyFailureIsTheSettingsText) {
  test::TempDir tmp;
  test::write_file(tmp / "ok.json", R"( {"a": [1, "b"]} )");
  // Spaces around the value are accepted; the result equals the compact form parsed directly.
  EXPECT_EQ(read_json_file(tmp / "ok.json"), json::Json::parse(R"({"a":[1,"b"]})"));
  test::write_file(tmp / "text.json", R"("just text")");
  // A top-level value that is not an object is still read; the "settings that are no object" case
  // above ends in kEditionNotConfirmedText, not in the settings text.
  EXPECT_EQ(read_json_file(tmp / "text.json"), json::Json("just text"));
  // In turn: nothing, an unclosed object, a key given twice, a second value after the first, and a
  // lone 0xff byte.
  for (const char* bad : {"", "{", R"({"a":1,"a":2})", "{} {}", "\xff"}) {
    test::write_file(tmp / "bad.json", bad);
    EXPECT_EQ(read_json_file(tmp / "bad.json").error(), kAppSettingsUnreadableText) << bad;
  }
  EXPECT_EQ(read_json_file(tmp / "missing.json").error(), kAppSettingsUnreadableText);
  // Past 1 MiB, or a FIFO: unreadable, never waited on.
  const std::expected<json::Json, std::string> unreadable =
      std::unexpected(std::string(kAppSettingsUnreadableText));
  // 2 + 1,048,575 = 1,048,577 bytes, one past 1 MiB, so this file is refused.
  test::write_file(tmp / "large.json", "{}" + std::string(1024 * 1024 - 1, ' '));
  EXPECT_EQ(read_json_file(tmp / "large.json"), unreadable);
  test::make_fifo(tmp / "fifo.json");
  EXPECT_EQ(test::without_waiting_on(tmp / "fifo.json",
                                     [&] { return read_json_file(tmp / "fifo.json"); }),
            unreadable);
}

TEST(ExePathText, IsTheRunningTestProgram) {
  auto path = exe_path_text();
  ASSERT_TRUE(path) << path.error();
  // The path must name this test program and be the same file /proc/self/exe points to.
  EXPECT_EQ(fs::path(*path).filename(), "manager_tests");
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

// A library item of the slug with a release-feed source for the app.
shop::LibraryItem item(std::string slug, std::optional<shop::InstallSource> install) {
  // Only the slug and the install source are set; the other fields keep their defaults.
  shop::LibraryItem i;
  i.product.slug = std::move(slug);
  i.install = std::move(install);
  return i;
}

shop::InstallSource feed(std::string app, std::string manifest = "") {
  // An empty manifest stands for the default: the app's JSON on the shop's https download host.
  if (manifest.empty()) manifest = "https://downloads.velmora.shop/halvex/" + app + ".json";
  return shop::InstallSource{"feed", std::move(manifest), std::move(app), "Halvex"};
}

TEST(LibraryOwnership, NeedsAnItemWithAnAcceptedSourceForTheApp) {
  struct OwnershipCase {
    std::string label;
    std::vector<shop::LibraryItem> items;
    bool owns;
  };
  const std::string slug(kSlug);
  // Ownership needs an item of the slug whose source is of kind "feed", points to an accepted
  // manifest and names the app with exact case; one such item is enough even after a refused one,
  // while a plain http address or another host is refused.
  const std::vector<OwnershipCase> cases = {
      {"one item", {item(slug, feed("Halvex2024"))}, true},
      {"a refused source, then a valid one",
       {item(slug, feed("Halvex2024", "https://elsewhere.example/feed.json")),
        item(slug, feed("Halvex2024"))},
       true},
      {"only a refused source",
       {item(slug, feed("Halvex2024", "http://downloads.velmora.shop/feed.json"))},
       false},
      {"a source of another kind",
       {item(slug, shop::InstallSource{"zip", feed("Halvex2024").manifest, "Halvex2024", ""})},
       false},
      {"no install source", {item(slug, std::nullopt)}, false},
      {"the source names another app", {item(slug, feed("Halvex2020"))}, false},
      {"app compared exactly", {item(slug, feed("halvex2024"))}, false},
      {"another product", {item("halvex-msfs-2020", feed("Halvex2024"))}, false},
      {"an empty library", {}, false},
  };
  for (const OwnershipCase& c : cases) {
    shop::Library library;
    library.items = c.items;
    // This check is told the app outright, whereas owns_migration_product is given only the slug;
    // for every case above both must agree.
    auto owned = check_library_ownership(library, slug, "Halvex2024");
    EXPECT_EQ(owned.has_value(), c.owns) << c.label;
    if (!owned) {
      // Every refusal, whatever its cause, gives the same text.
      EXPECT_EQ(owned.error(), kPurchaseNotLinkedText) << c.label;
    }
    EXPECT_EQ(owns_migration_product(library, slug), c.owns) << c.label;
  }
  // Outside the migration table nothing is owned for the move.
  shop::Library library;
  library.items = {item("halvex", feed("Halvex"))};
  // Told the app directly, the check accepts a product outside the migration table.
  EXPECT_TRUE(check_library_ownership(library, "halvex", "Halvex"));
  // owns_migration_product is false for this slug even though the item is accepted, so it only
  // answers true for products of the migration table.
  EXPECT_FALSE(owns_migration_product(library, "halvex"));
}

}  // namespace
}  // namespace vm
