// The values a usage report is made of: the Windows edition and build read from the registry
// emulation on disk, the install id's forms, and the payload's JSON.
#include "report/report_payload.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/registry_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using vm::platform::Hive;
using vm::platform::RegistryValue;
using vm::platform::ValueType;
using vm::report::ReportOs;

struct OsCase {
  std::string name;
  std::vector<std::pair<std::string, RegistryValue>> values;
  ReportOs expected;
};

// Each case writes its values into a fresh registry folder, so no value carries over into the next
// case. The cases require a numeric build of 22000 or more to turn every "Windows 10" in the
// product name into "Windows 11". DisplayVersion wins over ReleaseId even when it is empty. A
// nonzero UBR is added as ".n" only when a build text exists: build 22631 with UBR 4890 gives
// "22631.4890", while UBR 0 gives plain "19045".
TEST(ReportOs, TheEditionAndBuildFollowTheVersionKey) {
  // Short names for the two factories keep the rows of the table readable.
  const auto s = RegistryValue::string;
  const auto dword = RegistryValue::dword;
  // The name and the release are joined by one space, and a blank or missing product name becomes
  // "Windows". A multi-string release is joined with newlines, as the last case expects.
  const std::vector<OsCase> cases = {
      {"Windows 11 still named Windows 10",
       {{"ProductName", s("Windows 10 Pro")},
        {"CurrentBuildNumber", s("22631")},
        {"DisplayVersion", s("23H2")},
        {"UBR", dword(4890)}},
       {"Windows 11 Pro 23H2", "22631.4890"}},
      {"older keys: CurrentBuild and ReleaseId, UBR 0",
       {{"ProductName", s("Windows 10 Home")},
        {"CurrentBuild", s("19045")},
        {"ReleaseId", s("2009")},
        {"UBR", dword(0)}},
       {"Windows 10 Home 2009", "19045"}},
      {"build 22000 is the first Windows 11",
       {{"ProductName", s("Windows 10 Pro")}, {"CurrentBuildNumber", s("22000")}},
       {"Windows 11 Pro", "22000"}},
      {"build 21999 is not",
       {{"ProductName", s("Windows 10 Pro")}, {"CurrentBuildNumber", s("21999")}},
       {"Windows 10 Pro", "21999"}},
      {"a plus sign and white space around the number still count",
       {{"ProductName", s("Windows 10 Enterprise")}, {"CurrentBuildNumber", s(" +26100 ")}},
       {"Windows 11 Enterprise", "+26100"}},
      {"letters in the build: no renaming, but sent as it is",
       {{"ProductName", s("Windows 10 Pro")},
        {"CurrentBuildNumber", s("22631a")},
        {"UBR", dword(7)}},
       {"Windows 10 Pro", "22631a.7"}},
      {"beyond 32 bits is not a number",
       {{"ProductName", s("Windows 10 Pro")}, {"CurrentBuildNumber", s("4294967296")}},
       {"Windows 10 Pro", "4294967296"}},
      {"every occurrence is renamed",
       {{"ProductName", s("Windows 10 Pro for Windows 10 fans")},
        {"CurrentBuildNumber", s("22621")}},
       {"Windows 11 Pro for Windows 11 fans", "22621"}},
      {"a blank product name is Windows",
       {{"ProductName", s(" \t ")}, {"CurrentBuildNumber", s("19045")}, {"UBR", dword(5)}},
       {"Windows", "19045.5"}},
      {"no product name at all is Windows", {{"DisplayVersion", s("22H2")}}, {"Windows 22H2", ""}},
      {"an empty DisplayVersion is taken, without falling back to ReleaseId",
       {{"ProductName", s("Windows 10 Pro")},
        {"DisplayVersion", s("")},
        {"ReleaseId", s("2009")},
        {"CurrentBuildNumber", s("19045")}},
       {"Windows 10 Pro", "19045"}},
      {"a CurrentBuildNumber of another type cannot be read: CurrentBuild is used",
       {{"ProductName", s("Windows 10 Pro")},
        {"CurrentBuildNumber", dword(22631)},
        {"CurrentBuild", s("22631")}},
       {"Windows 11 Pro", "22631"}},
      {"UBR as a QWORD counts as 0",
       {{"ProductName", s("Windows 10 Pro")},
        {"CurrentBuildNumber", s("19045")},
        {"UBR", RegistryValue::qword(4890)}},
       {"Windows 10 Pro", "19045"}},
      {"UBR as text counts as 0",
       {{"ProductName", s("Windows 10 Pro")},
        {"CurrentBuildNumber", s("19045")},
        {"UBR", s("4890")}},
       {"Windows 10 Pro", "19045"}},
      {"UBR as a DWORD of three bytes counts as 0",
       {{"ProductName", s("Windows 10 Pro")},
        {"CurrentBuildNumber", s("19045")},
        {"UBR", RegistryValue::raw(ValueType::Dword, {0x1A, 0x13, 0x00})}},
       {"Windows 10 Pro", "19045"}},
      {"UBR as a big-endian DWORD",
       {{"ProductName", s("Windows 10 Pro")},
        {"CurrentBuildNumber", s("19045")},
        {"UBR", RegistryValue::raw(ValueType::DwordBigEndian, {0x00, 0x00, 0x13, 0x1A})}},
       {"Windows 10 Pro", "19045.4890"}},
      {"no build text: no build, whatever UBR says",
       {{"ProductName", s("Windows 10 Pro")}, {"UBR", dword(9)}},
       {"Windows 10 Pro", ""}},
      {"an expandable product name is not expanded; a multi-string is read line by line",
       {{"ProductName", RegistryValue::expand_string("%EDITION% Windows 10")},
        {"DisplayVersion", RegistryValue::multi_string({"24H2", "extra"})},
        {"CurrentBuildNumber", s("26100")}},
       {"%EDITION% Windows 11 24H2\nextra", "26100"}},
  };

  for (const OsCase& c : cases) {
    // The trace names the case in every failure below, including the ASSERTs in the write loop,
    // which end the whole test.
    SCOPED_TRACE(c.name);
    vm::test::TempDir tmp;
    // Each pass opens a store on its own new temporary folder.
    vm::platform::RegistryStore registry(tmp / "registry");
    // The key is created first so that every value of the case lands under it.
    ASSERT_TRUE(registry.create_key(Hive::LocalMachine, vm::report::kWindowsVersionKey));
    for (const auto& [name, value] : c.values) {
      ASSERT_TRUE(
          registry.write_value(Hive::LocalMachine, vm::report::kWindowsVersionKey, name, value));
    }
    // ReportOs holds the name and the build, and both must match.
    EXPECT_EQ(vm::report::read_os_info(registry), c.expected);
  }
}

// Three ways of failing to reach the key all give the same result: the name "Windows" and an empty
// build.
TEST(ReportOs, AKeyThatCannotBeOpenedGivesWindowsWithoutABuild) {
  vm::test::TempDir tmp;
  vm::platform::RegistryStore registry(tmp / "registry");
  // In a registry folder where nothing was ever created, the key does not exist.
  EXPECT_EQ(vm::report::read_os_info(registry), (ReportOs{"Windows", ""})) << "no key";

  // The values in the 32-bit view do not stand in for the key itself.
  const std::string wow =
      vm::platform::wow64_32_path("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  // Only the 32-bit view's copy of the key is made, so a ProductName there must not be read in
  // place of the key itself.
  ASSERT_TRUE(registry.create_key(Hive::LocalMachine, wow));
  ASSERT_TRUE(registry.write_value(Hive::LocalMachine, wow, "ProductName",
                                   RegistryValue::string("Windows 10 Pro")));
  EXPECT_EQ(vm::report::read_os_info(registry), (ReportOs{"Windows", ""}));

  // A key that exists but cannot be reached.
  struct Denied final : vm::platform::Registry {
    using R = vm::platform::RegistryResult<RegistryValue>;
    // Every override returns this one error, so probing, reading, listing and writing all fail
    // alike.
    vm::platform::RegistryError denied{vm::platform::RegistryErrc::AccessDenied, "denied"};
    R read_value(Hive, std::string_view, std::string_view) const override {
      return std::unexpected(denied);
    }
    // Even asking whether the key exists fails, so read_os_info cannot tell an absent key from a
    // refused one.
    vm::platform::RegistryResult<bool> key_exists(Hive, std::string_view) const override {
      return std::unexpected(denied);
    }
    vm::platform::RegistryResult<std::vector<std::string>> subkeys(
        Hive, std::string_view) const override {
      return std::unexpected(denied);
    }
    vm::platform::RegistryResult<std::vector<std::string>> value_names(
        Hive, std::string_view) const override {
      return std::unexpected(denied);
    }
    vm::platform::RegistryResult<void> create_key(Hive, std::string_view) override {
      return std::unexpected(denied);
    }
    vm::platform::RegistryResult<void> write_value(Hive, std::string_view, std::string_view,
                                                   const RegistryValue&) override {
      return std::unexpected(denied);
    }
    vm::platform::RegistryResult<void> delete_value(Hive, std::string_view,
                                                    std::string_view) override {
      return std::unexpected(denied);
    }
    vm::platform::RegistryResult<void> delete_tree(Hive, std::string_view) override {
      return std::unexpected(denied);
    }
  } denied_registry;
  // An AccessDenied error yields the same default as a missing key rather than an error.
  EXPECT_EQ(vm::report::read_os_info(denied_registry), (ReportOs{"Windows", ""}));
}

// parse_build_number accepts at most one leading plus sign followed by decimal digits, up to
// 4294967295; leading zeros are allowed. Inner spaces, a minus sign, a hex prefix, a doubled sign,
// a fraction, empty text or a bare sign all give nullopt. Outer white space is a separate matter:
// in the registry cases " +26100 " still counted.
TEST(ReportOs, BuildNumbersReadAsUnsigned32BitDecimals) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"22000", 22000},   {"+22000", 22000}, {"022000", 22000}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},          {"+", {}},         {"-1", {}},
      {"22 000", {}},     {"0x5000", {}},    {"++22000", {}},   {"22000.1", {}},
  };
  for (const auto& [text, expected] : cases) {
    // The text is printed in quotes so that an empty case or a case with spaces is visible in a
    // failure.
    EXPECT_EQ(vm::report::parse_build_number(text), expected) << '"' << text << '"';
  }
}

// ---- the install id --------------------------------------------------------------------------

TEST(InstallId, TheFourUuidFormsAreRecognisedAndNothingElse) {
  // Accepted forms are 32 bare hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or
  // that form after a "urn:uuid:" prefix in either case. Hex digits may be upper or lower case,
  // and the version and variant bits are not checked.
  const std::vector<std::string> accepted = {
      "0f8fad5bd9cb469fa16570867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0F8fad5b-D9cb-469f-a165-70867728950e",
      "00000000-0000-0000-0000-000000000000",  // any version, any variant
  };
  // Refused are a wrong digit count, a non-hex digit, hyphens in the wrong place or other
  // separators, braces around bare digits or with one missing, a urn with braces or without
  // hyphens, and any white space before or after.
  const std::vector<std::string> refused = {
      "",
      "0f8fad5bd9cb469fa16570867728950",    // 31 digits
      "0f8fad5bd9cb469fa16570867728950e0",  // 33 digits
      "0f8fad5g-d9cb-469f-a165-70867728950e",
      "0f8fad5bd-9cb-469f-a165-70867728950e",  // a hyphen in the wrong place
      "0f8fad5b_d9cb_469f_a165_70867728950e",
      "{0f8fad5bd9cb469fa16570867728950e}",  // braces need the hyphens
      "{0f8fad5b-d9cb-469f-a165-70867728950e",
      "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
      " 0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950e\n",
      "my-install",
  };
  for (const std::string& text : accepted) EXPECT_TRUE(vm::report::is_uuid_text(text)) << text;
  for (const std::string& text : refused) EXPECT_FALSE(vm::report::is_uuid_text(text)) << text;
}

TEST(InstallId, ANewIdIsARandomVersion4UuidInLowerCase) {
  // The pattern fixes the version digit at 4 and the variant digit at 8, 9, a or b, all in lower
  // case.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // Sixty-four draws must all differ; with the remaining bits random, any repeat points to a
  // broken generator.
  for (int i = 0; i < 64; ++i) {
    const std::string id = vm::report::new_install_id();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    EXPECT_TRUE(vm::report::is_uuid_text(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);

  // Only the version and variant bits are set; every other bit is the generator's.
  std::array<std::uint8_t, 16> ones;
  // With every input bit set, the version byte 0xFF becomes 0x4F and the variant byte becomes
  // 0xBF, so the high nibble is cleared to the version and the top two bits are cleared to binary
  // 10.
  ones.fill(0xFF);
  EXPECT_EQ(vm::report::install_id_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // With every input bit zero, the same two fields still read 40 and 80, so the version and
  // variant bits are set, not only masked.
  EXPECT_EQ(vm::report::install_id_from_bytes({}), "00000000-0000-4000-8000-000000000000");
}

// ---- the payload -------------------------------------------------------------------------------

TEST(ReportPayload, IsCompactWithItsKeysInOrderAndTheProductOnlyWhenThereIsOne) {
  // The expected body is compact JSON with its keys in a fixed order: install_id, version, event,
  // os, arch, sims, products, settings.
  vm::report::ReportPayload p;
  p.install_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  p.version = "0.2.41";
  p.event = "heartbeat";
  p.os = {"Windows 11 Pro 23H2", "22631.4890"};
  p.sims = {"msfs2024", "xp12"};
  p.products = {{"ridgeline-pa28", "3.1.0", "zip"}, {"halvex", "5.2.0", "app"}};
  // Settings are given with designated initialisers, in the order in which they appear in the
  // JSON.
  p.settings = {.auto_update = false, .close_to_tray = true, .start_with_windows = true};
  // "arch" is expected as "x86_64" although no field of p is set for it here.
  EXPECT_EQ(vm::report::report_body(p),
            R"({"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e","version":"0.2.41",)"
            R"("event":"heartbeat","os":{"name":"Windows 11 Pro 23H2","build":"22631.4890"},)"
            R"("arch":"x86_64","sims":["msfs2024","xp12"],)"
            R"("products":[{"slug":"ridgeline-pa28","version":"3.1.0","kind":"zip"},)"
            R"({"slug":"halvex","version":"5.2.0","kind":"app"}],)"
            R"("settings":{"auto_update":false,"close_to_tray":true,"start_with_windows":true}})");

  p.event = "failed";
  // With a product set, a "product" object follows settings. A missing version is written as JSON
  // null, and the quotes in the detail are escaped.
  p.product = vm::report::ReportProduct{"aurora-c172", std::nullopt, "disk \"full\""};
  const std::string with_product = vm::report::report_body(p);
  EXPECT_TRUE(with_product.ends_with(
      R"("start_with_windows":true},"product":{"slug":"aurora-c172","version":null,"detail":"disk \"full\""}})"))
      << with_product;

  // The preview's stand-in when gathering fails.
  EXPECT_EQ(vm::report::report_body(vm::report::fallback_preview_payload()),
            R"({"install_id":"","version":"0.2.41","event":"preview",)"
            R"("os":{"name":"Windows","build":""},"arch":"x86_64","sims":[],"products":[],)"
            R"("settings":{"auto_update":true,"close_to_tray":false,"start_with_windows":false}})");
}

}  // namespace
