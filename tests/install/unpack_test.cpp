/*
 * Tests the installer's archive unpacking from its text rules up to whole jobs. Name helpers are
 * checked first, followed by the `ArchiveCheck` pass, which counts entries, sums declared sizes
 * and decides which top-level names to place. Real zips are then unpacked into a simulator folder
 * inside a sentinel folder, and whole-tree snapshots show that refusals change nothing and
 * successes replace items as a whole. `FsOps` implementations inject faults and cancellation into
 * the same `unpack_zip_job` path. The final test checks enhanced deflate archives against 7-Zip
 * and unzip.
 */
#include "install/unpack.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "install/placement.hpp"
#include "install/zip_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace zipfx = vm::test::zipfx;
using namespace vm::install;
using Tree = std::map<std::string, std::string>;

// The product slug: it names the folder that receives root-level files and, through
// `staging_name`, the staging folder.
constexpr std::string_view kSlug = "test-product";

// The error text, or a marker that cannot match any when there was none.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  // "<succeeded>" is no real error, so comparing it with an expected error fails and shows that
  // the call did not fail.
  return r ? std::string("<succeeded>") : r.error();
}

// ---- text rules -----------------------------------------------------------------------------

TEST(ZipNames, PlaceableNames) {
  // Top-level names are refused when empty, "." or "..", when they contain either separator, or
  // when they begin with a working prefix, even a bare one. Names one character short of a prefix,
  // or with the prefix not at the start, pass.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"Foo", true},
      {"a330-livery", true},
      {".hidden", true},
      {"...", true},  // not placeable inside an archive (enclosed_path), but harmless as a record
      {"velmora-staging-x", true},
      {".velmora-stagin", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"/", false},
      {".velmora-staging-", false},
      {".velmora-staging-foo", false},
      {".velmora-replaced-", false},
      {".velmora-replaced-Foo", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_placeable_name(name), ok) << name;
}

TEST(ZipNames, EnclosedPathsKeepEveryEntryInsideTheRoot) {
  using Parts = std::vector<std::string>;
  // Results are the components left after "." and empty parts are dropped, with either separator
  // accepted. "./", "." and "" give an empty list, not a refusal. Any "..", a rooted or drive
  // path, a colon, or a component Windows would trim to "..", "." or empty gives nullopt.
  const std::vector<std::pair<std::string_view, std::optional<Parts>>> cases = {
      {"Foo/a.txt", Parts{"Foo", "a.txt"}},
      {"Foo/", Parts{"Foo"}},
      {"a.txt", Parts{"a.txt"}},
      {"./Foo/./a.txt", Parts{"Foo", "a.txt"}},
      {"Foo//a.txt", Parts{"Foo", "a.txt"}},
      {"Foo\\Sub\\a.dds", Parts{"Foo", "Sub", "a.dds"}},  // Windows separators
      {"Foo\\Sub/", Parts{"Foo", "Sub"}},
      {"./", Parts{}},
      {".", Parts{}},
      {"", Parts{}},
      {".hidden/x", Parts{".hidden", "x"}},
      {"a..b/c", Parts{"a..b", "c"}},
      {"Foo/readme.", Parts{"Foo", "readme."}},
      {"../evil", std::nullopt},
      {"..", std::nullopt},
      {"Foo/..", std::nullopt},
      {"Foo/../a.txt", std::nullopt},  // stays inside, but refused all the same
      {"Foo/../../a.txt", std::nullopt},
      {"..\\evil", std::nullopt},
      {"Foo\\..\\..\\evil", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\evil", std::nullopt},
      {"\\\\server\\share\\evil", std::nullopt},
      {"//server/share", std::nullopt},
      {"C:\\Windows\\evil.dll", std::nullopt},
      {"c:evil", std::nullopt},
      {"C:/evil", std::nullopt},
      {"Foo/a.txt:hidden", std::nullopt},  // an alternate data stream on Windows
      {"Foo/C:", std::nullopt},
      {"...", std::nullopt},
      {"Foo/.. /evil", std::nullopt},  // Windows trims trailing dots and spaces
      {"Foo/. ./evil", std::nullopt},
      {"Foo/ /a", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(enclosed_path(name), want) << name;
}

TEST(ZipNames, FoldersSymlinksSetAsideNamesAndWindowsKeys) {
  // A folder entry is any name ending in either separator.
  for (const auto& [name, folder] : std::vector<std::pair<std::string_view, bool>>{
           {"Foo/", true}, {"Foo\\", true}, {"Foo", false}, {"", false}, {"Foo/a", false}}) {
    EXPECT_EQ(is_folder_entry(name), folder) << name;
  }

  struct Link {
    std::uint8_t host;
    std::uint32_t attributes;
    bool symlink;
  };
  // The Unix mode sits in the upper 16 bits of the external attributes; 0120000 is the symlink
  // type. Those bits count only for the Unix host and host 19. For DOS and NTFS hosts the same
  // bits mean nothing, so they never mark a link.
  for (const Link& l : std::vector<Link>{
           {zipfx::kHostUnix, 0120777u << 16, true},
           {zipfx::kHostUnix, 0120755u << 16, true},
           {19, 0120777u << 16, true},  // macOS hosts use the same bits
           {zipfx::kHostUnix, 0100644u << 16, false},
           {zipfx::kHostUnix, 040755u << 16, false},
           {zipfx::kHostUnix, 0, false},
           {zipfx::kHostDos, 0120777u << 16, false},
           {10, 0x20, false},  // NTFS host, archive bit
       }) {
    EXPECT_EQ(is_symlink_entry(l.host, l.attributes), l.symlink)
        << int(l.host) << " " << std::oct << l.attributes;
  }

  EXPECT_EQ(staging_name("slug"), ".velmora-staging-slug");
  EXPECT_EQ(set_aside_name("Foo"), ".velmora-replaced-Foo");
  EXPECT_EQ(set_aside_original(".velmora-replaced-Foo"), "Foo");
  // Only one prefix is removed, so a name set aside twice comes back as the once-prefixed name.
  EXPECT_EQ(set_aside_original(".velmora-replaced-.velmora-replaced-x"), ".velmora-replaced-x");
  EXPECT_EQ(set_aside_original(".velmora-replaced-"), std::nullopt);
  EXPECT_EQ(set_aside_original("Foo"), std::nullopt);
  EXPECT_EQ(set_aside_original(".velmora-staging-Foo"), std::nullopt);

  // The key lowercases letters outside ASCII too and strips trailing dots and spaces ("Foo. ."
  // gives "foo") but keeps inner spaces. Bytes that are not valid UTF-8 pass through unchanged
  // while the ASCII after them still folds.
  const std::vector<std::pair<std::string_view, std::string_view>> keys = {
      {"Foo", "foo"},
      {"FOO", "foo"},
      {"Foo.", "foo"},
      {"Foo. .", "foo"},
      {"ÄRGER", "ärger"},
      {"Ωmega", "ωmega"},
      {"ДОМ", "дом"},
      {"ŁÓDŹ", "łódź"},
      {"Ÿ", "ÿ"},
      {"a b", "a b"},
      {"\xff\xfeX", "\xff\xfex"},
  };
  for (const auto& [name, key] : keys) EXPECT_EQ(windows_name_key(name), key) << name;
}

// The checksum, method and password codes get fixed wording, with all three password codes sharing
// one text; every other code keeps the text passed in.
TEST(ZipReaderText, UsesTheProgramsWordsForChecksumMethodAndPassword) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {ZIP_ER_CRC, "Invalid checksum"},
      {ZIP_ER_COMPNOTSUPP, "Compression method not supported"},
      {ZIP_ER_NOPASSWD, "Password required to decrypt file"},
      {ZIP_ER_WRONGPASSWD, "Password required to decrypt file"},
      {ZIP_ER_ENCRNOTSUPP, "Password required to decrypt file"},
      {ZIP_ER_NOZIP, "libzip's own"},
      {ZIP_ER_INCONS, "libzip's own"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(zip_reader_text(code, "libzip's own"), want);
}

// ---- the check pass --------------------------------------------------------------------------

TEST(ArchiveCheck, EntryCountAndDeclaredSizeLimits) {
  // Accepted counts run from 1 to 250,000 inclusive; zero and anything above are refused.
  EXPECT_EQ(error_of(check_entry_count(0)), "the archive is empty");
  EXPECT_TRUE(check_entry_count(1).has_value());
  EXPECT_TRUE(check_entry_count(250'000).has_value());
  EXPECT_EQ(error_of(check_entry_count(250'001)),
            "the archive has more entries than the Manager will unpack");

  const std::string too_big = "the archive claims to unpack to more than the Manager will write";
  struct Case {
    std::vector<std::uint64_t> sizes;
    bool ok;
  };
  // 214,748,364,800 is 200 × 1024³; a total equal to it passes and one byte more fails.
  const std::uint64_t limit = 214'748'364'800;
  // Two sizes of 2^63 sum to exactly 2^64, which wraps to 0 in 64 bits, so the total must stop
  // growing at the limit instead of wrapping. The same goes for two UINT64_MAX values.
  for (const Case& c : std::vector<Case>{
           {{limit}, true},
           {{limit - 1, 1}, true},
           {{limit, 1}, false},
           {{limit + 1}, false},
           {{UINT64_MAX / 2 + 1, UINT64_MAX / 2 + 1}, false},  // wraps to 0 without saturation
           {{UINT64_MAX, UINT64_MAX}, false},
       }) {
    ArchiveCheck check;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // `add` only checks names here, so the size limit is reported only by `finish`.
      ASSERT_TRUE(check.add({"Foo/f" + std::to_string(i), c.sizes[i], false}).has_value());
    }
    const auto plan = check.finish();
    EXPECT_EQ(plan.has_value(), c.ok) << c.sizes.front();
    if (!c.ok) {
      EXPECT_EQ(error_of(plan), too_big);
    }
  }
}

// A file `levels` name components deep: "d/d/.../f".
std::string nested_name(std::size_t levels) {
  // For example, 3 gives "d/d/f": one "d/" for each level above the file.
  std::string name;
  for (std::size_t i = 1; i < levels; ++i) name += "d/";
  return name + "f";
}

TEST(ArchiveCheck, DecidesWhatToPlace) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> placed;  // empty: refused with `error`
    std::string error;
  };
  // One component past `kMaxPathComponents`, while the first case sits exactly at the limit and is
  // accepted.
  const std::string too_deep = nested_name(kMaxPathComponents + 1);
  const std::vector<Case> cases = {
      {{nested_name(kMaxPathComponents)}, {"d"}, ""},
      {{"d/x", too_deep},
       {},
       "the archive contains an unsafe path (" + too_deep + "), so nothing was installed"},
      {{"Foo/", "Foo/a.txt", "Bar/b.txt"}, {"Bar", "Foo"}, ""},
      {{"b/x", "B/", "a/y"}, {}, "the archive contains a name the Manager will not place (B)"},
      {{"Zeta/x", "Alpha/y", "_z/"}, {"Alpha", "Zeta", "_z"}, ""},  // byte order
      {{"Foo/a", "readme.txt"}, {"test-product"}, ""},              // a root-level file
      {{"readme.txt"}, {"test-product"}, ""},
      {{"./readme.txt"}, {"test-product"}, ""},
      {{"Foo\\a.txt"}, {"Foo"}, ""},
      {{"Foo/"}, {"Foo"}, ""},
      {{"./"}, {}, "the archive holds nothing to place"},
      {{"./", "."}, {}, "the archive holds nothing to place"},
      {{"Foo/a", "foo/b"}, {}, "the archive contains a name the Manager will not place (foo)"},
      {{"Foo/a", "Foo./b"}, {}, "the archive contains a name the Manager will not place (Foo.)"},
      {{"Foo/a", "Foo/b", "FOO"},
       {},
       "the archive contains a name the Manager will not place (FOO)"},
      {{".velmora-staging-x/a"},
       {},
       "the archive contains a name the Manager will not place (.velmora-staging-x)"},
      {{"Foo/a", "Foo/../b"},
       {},
       "the archive contains an unsafe path (Foo/../b), so nothing was installed"},
  };
  // A refusal can come from `add`, which stops at the first bad name, or from `finish`. Both end
  // up in `error`, so each case names only the final text. Placed names come out in byte order,
  // which puts "Zeta" before "_z" because uppercase letters sort below underscore. A root-level
  // file sends everything to the slug folder.
  for (const Case& c : cases) {
    ArchiveCheck check;
    std::string error;
    for (const std::string& n : c.names) {
      if (auto ok = check.add({n, 1, false}); !ok) {
        error = ok.error();
        break;
      }
    }
    if (error.empty()) {
      auto plan = check.finish();
      if (plan) {
        EXPECT_EQ(plan->names_to_place(kSlug), c.placed) << c.names.front();
        EXPECT_TRUE(c.error.empty()) << c.names.front();
        continue;
      }
      error = plan.error();
    }
    EXPECT_EQ(error, c.error) << c.names.front();
  }

  // A name that would be placeable is still refused as unsafe once the entry is flagged as a link.
  ArchiveCheck link;
  EXPECT_EQ(error_of(link.add({"Foo/link", 10, true})),
            "the archive contains an unsafe path (Foo/link), so nothing was installed");
}

// ---- unpacking real archives ----------------------------------------------------------------

// A simulator folder inside a sentinel folder, holding an earlier install of "Foo" and an item
// of somebody else's; zips live outside the sentinel.
class UnpackTest : public ::testing::Test {
 protected:
  // Adds "Other", an item the archives never name, so the tests show that placing touches only the
  // names an archive holds.
  UnpackTest() {
    zipfx::write_bytes(sentinel() / "beside.txt", "next to the simulator");
    zipfx::write_bytes(target() / "Foo" / "a.txt", "old a");
    zipfx::write_bytes(target() / "Foo" / "sub" / "b.txt", "old b");
    zipfx::write_bytes(target() / "Other" / "keep.txt", "not ours");
    fs::create_directories(tmp / "zips");
  }

  fs::path sentinel() const { return tmp / "sentinel"; }
  fs::path target() const { return tmp / "sentinel" / "sim" / "Community"; }
  // The staging folder lives inside the target, named after the slug; the snapshots must never
  // show it after a job.
  fs::path staging() const { return target() / ".velmora-staging-test-product"; }
  fs::path zip(std::string_view name) const { return tmp / "zips" / name; }

  std::expected<UnpackResult, std::string> unpack(const fs::path& zip_path,
                                                  std::string_view slug = kSlug,
                                                  FsOps& ops = real_fs_ops()) {
    // The default `FsOps` performs real operations; the tests pass a counting, faulting or
    // cancelling implementation in its place.
    return unpack_zip_job(zip_path, target(), slug, cancel, progress_hook(), ops);
  }

  // Records every (handled, total) pair, so a test can check the last report.
  UnpackProgress progress_hook() {
    return [this](std::uint64_t handled, std::uint64_t total) {
      progress.emplace_back(handled, total);
    };
  }

  vm::test::TempDir tmp;
  // Points the data folder at the temp directory, so `placement_journal_path` resolves inside it
  // and tests can check that no journal stays behind.
  vm::test::ScopedUserEnv user{tmp / "user"};  // the data folder, for the placement journal
  std::atomic<bool> cancel{false};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(UnpackTest, PlacesTopLevelItemsOverAnEarlierInstall) {
  const std::string binary = zipfx::repeated_random(20000, 2, 5);
  zipfx::write_zip(zip("p.zip"), {
                                     {"Foo/", ""},
                                     {"Foo/a.txt", "new a"},
                                     {"Foo/sub/deep/c.bin", binary, false},
                                     {"Bar/", ""},
                                     {"Bar/empty.txt", ""},
                                     {"./Bar/x.txt", "x"},
                                 });
  vm::log::sink().open(tmp / "manager.log");
  // The log sink is open only around this call, so the log file holds this job's lines alone.
  auto result = unpack(zip("p.zip"));
  vm::log::sink().close();
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_EQ(result->placed, (std::vector<std::string>{"Bar", "Foo"}));
  // All six entries are counted, folders and the "./Bar/x.txt" spelling included.
  EXPECT_EQ(result->entries, 6u);
  // Declared bytes add up the file sizes: 5 for "new a", the binary, and 1 for "x"; folders and
  // the empty file add 0.
  EXPECT_EQ(result->declared_bytes, 5u + binary.size() + 1);
  const Tree want = {
      {"Bar", "<dir>"},          {"Bar/empty.txt", ""},
      {"Bar/x.txt", "x"},        {"Foo", "<dir>"},
      {"Foo/a.txt", "new a"},    {"Foo/sub", "<dir>"},
      {"Foo/sub/deep", "<dir>"}, {"Foo/sub/deep/c.bin", binary},
      {"Other", "<dir>"},        {"Other/keep.txt", "not ours"},
  };
  // The old "Foo/sub/b.txt" is gone, so "Foo" was replaced rather than merged, while "Other" is
  // untouched.
  EXPECT_EQ(zipfx::snapshot(target()), want);  // no staging folder, no set-aside copies
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{6}, std::uint64_t{6}));
  // Unpacking leaves the source archive where it was.
  EXPECT_TRUE(fs::exists(zip("p.zip")));

  const std::string log = zipfx::read_bytes(tmp / "manager.log");
  EXPECT_NE(log.find(" INFO  unpacked 6 entries (" + std::to_string(5 + binary.size() + 1) +
                     " bytes) into " + target().string() + ": Bar, Foo\n"),
            std::string::npos)
      << log;
}

TEST_F(UnpackTest, ARootLevelFilePutsEverythingIntoOneFolderNamedAfterTheProduct) {
  zipfx::write_zip(zip("r.zip"), {{"readme.txt", "read me"}, {"Scenery/x.dds", "dds"}});
  auto result = unpack(zip("r.zip"));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Because "readme.txt" sits at the root, "Scenery" goes inside the slug folder too instead of
  // becoming a top-level item.
  EXPECT_EQ(result->placed, std::vector<std::string>{"test-product"});
  EXPECT_EQ(zipfx::read_bytes(target() / "test-product" / "readme.txt"), "read me");
  EXPECT_EQ(zipfx::read_bytes(target() / "test-product" / "Scenery" / "x.dds"), "dds");
  EXPECT_EQ(zipfx::read_bytes(target() / "Foo" / "a.txt"), "old a");

  // Installing again replaces the folder as a whole.
  zipfx::write_zip(zip("r2.zip"), {{"readme.txt", "second"}});
  ASSERT_TRUE(unpack(zip("r2.zip")).has_value());
  EXPECT_EQ(zipfx::snapshot(target() / "test-product"), (Tree{{"readme.txt", "second"}}));
  // After a successful replacement, the set-aside copy of the earlier folder is removed.
  EXPECT_FALSE(fs::exists(target() / ".velmora-replaced-test-product"));
}

TEST_F(UnpackTest, HostileAndBrokenArchivesAreRefusedAndChangeNothing) {
  using zipfx::RawEntry;
  const fs::path outside = tmp / "abs-evil.txt";
  // The stored content is the link target, a relative path climbing out of the target.
  RawEntry link = zipfx::stored_entry("Foo/link", "../../../beside.txt");
  link.host = zipfx::kHostUnix;
  // The symlink type and permissions in the upper 16 bits, read only because the host is Unix.
  link.external_attributes = 0120777u << 16;
  RawEntry bad_crc = zipfx::stored_entry("Foo/a.txt", "evil a");
  // Flipping the lowest bit makes the stored checksum differ from the data's.
  bad_crc.crc ^= 1;
  RawEntry root_crc = zipfx::stored_entry("top.txt", "top");  // goes into the product's folder
  root_crc.crc ^= 1;
  RawEntry bad_crc_deflate = zipfx::deflated_entry("Foo/a.txt", zipfx::text_lines(100, 1));
  // Flips the top bit, so the mismatch is also caught after inflating.
  bad_crc_deflate.crc ^= 0x80000000u;
  RawEntry short_stored = zipfx::stored_entry("Foo/a.txt", std::string(2000, 'x'));
  // The 2000 stored bytes are declared as 4, so the reader finds more data than declared.
  short_stored.size = 4;
  RawEntry bomb = zipfx::deflated_entry("Foo/a.txt", std::string(1 << 20, '\0'));
  bomb.size = 10;  // a megabyte of zeros claiming to be ten bytes
  RawEntry method12 = zipfx::stored_entry("Foo/b.txt", "data");
  method12.method = 12;
  RawEntry encrypted = zipfx::stored_entry("Foo/a.txt", "data");
  // Bit 0 of the general-purpose flags marks an entry as encrypted.
  encrypted.flags |= 1;
  const zipfx::BuiltStream d64 = zipfx::length285_stream();
  // Method 9 with only the first 20 compressed bytes, so the stream ends early. The entry below
  // keeps the whole stream but declares 1000 bytes, which the expected error shows is fewer than
  // the stream yields.
  RawEntry d64_cut{"Foo/long.bin", d64.compressed.substr(0, 20), 9, zipfx::crc_of(d64.expected),
                   d64.expected.size()};
  RawEntry d64_long{"Foo/long.bin", d64.compressed, 9, zipfx::crc_of(d64.expected), 1000};

  const std::string unsafe = "the archive contains an unsafe path ({}), so nothing was installed";
  const std::string refused = "the archive contains a name the Manager will not place ({})";
  // Fills the first "{}" only; each pattern has exactly one.
  auto fmt1 = [](std::string pattern, std::string_view arg) {
    return pattern.replace(pattern.find("{}"), 2, arg);
  };
  // Errors name the entry's path in the archive and the target folder, never the staging folder.
  const std::string into = " into " + target().string();

  struct Case {
    std::string what;
    std::vector<RawEntry> entries;
    std::string error;
    // When set, only the start is compared, because the operating system's own error text follows
    // it.
    bool prefix_only = false;  // the system's own wording follows
    std::string slug = std::string(kSlug);
  };
  const auto ok_a = zipfx::stored_entry("Foo/a.txt", "evil a");
  // 1100 components deep; the expected error treats such nesting as an unsafe path.
  const std::string deep = nested_name(1100);
  const std::vector<Case> cases = {
      {"nested deeper than a removal can go",
       {ok_a, zipfx::stored_entry(deep, "x")},
       fmt1(unsafe, deep)},
      {"climb", {zipfx::stored_entry("../evil.txt", "x")}, fmt1(unsafe, "../evil.txt")},
      {"climb from a folder",
       {ok_a, zipfx::stored_entry("Foo/../../evil.txt", "x")},
       fmt1(unsafe, "Foo/../../evil.txt")},
      {"dot-dot that stays inside",
       {ok_a, zipfx::stored_entry("Foo/../evil.txt", "x")},
       fmt1(unsafe, "Foo/../evil.txt")},
      {"absolute", {zipfx::stored_entry(outside.string(), "x")}, fmt1(unsafe, outside.string())},
      {"leading backslash", {zipfx::stored_entry("\\evil.txt", "x")}, fmt1(unsafe, "\\evil.txt")},
      {"backslash climb", {zipfx::stored_entry("..\\evil.txt", "x")}, fmt1(unsafe, "..\\evil.txt")},
      {"backslash climb from a folder",
       {ok_a, zipfx::stored_entry("Foo\\..\\..\\evil.txt", "x")},
       fmt1(unsafe, "Foo\\..\\..\\evil.txt")},
      {"drive letter", {zipfx::stored_entry("C:\\evil.txt", "x")}, fmt1(unsafe, "C:\\evil.txt")},
      {"drive relative", {zipfx::stored_entry("c:evil.txt", "x")}, fmt1(unsafe, "c:evil.txt")},
      {"data stream", {zipfx::stored_entry("Foo/a.txt:s", "x")}, fmt1(unsafe, "Foo/a.txt:s")},
      {"dots and spaces", {zipfx::stored_entry("Foo/.. /e", "x")}, fmt1(unsafe, "Foo/.. /e")},
      {"symlink", {ok_a, link}, fmt1(unsafe, "Foo/link")},
      {"case twins", {ok_a, zipfx::stored_entry("FOO/b.txt", "x")}, fmt1(refused, "FOO")},
      {"trailing-dot twin", {ok_a, zipfx::stored_entry("Foo./b", "x")}, fmt1(refused, "Foo.")},
      {"staging name",
       {zipfx::stored_entry(".velmora-staging-test-product/a", "x")},
       fmt1(refused, ".velmora-staging-test-product")},
      {"set-aside name",
       {zipfx::stored_entry("./.velmora-replaced-Foo/a", "x")},
       fmt1(refused, ".velmora-replaced-Foo")},
      {"CRC mismatch, stored",
       {bad_crc},
       "could not unpack Foo/a.txt" + into + ": Invalid checksum"},
      {"CRC mismatch, deflated",
       {bad_crc_deflate},
       "could not unpack Foo/a.txt" + into + ": Invalid checksum"},
      {"declared size smaller, stored",
       {short_stored},
       "could not unpack Foo/a.txt" + into + ": Entry data is longer than its declared size"},
      {"declared size smaller, deflated",
       {bomb},
       "could not unpack Foo/a.txt" + into + ": Entry data is longer than its declared size"},
      {"declared size smaller, enhanced deflate",
       {d64_long},
       "could not unpack Foo/long.bin" + into + ": Entry data is longer than its declared size"},
      {"enhanced deflate cut short",
       {d64_cut},
       "could not unpack Foo/long.bin" + into + ": unexpected end of compressed data"},
      {"CRC mismatch in a file at the top level",
       {zipfx::stored_entry("Foo/a.txt", "a"), root_crc},
       "could not unpack top.txt" + into + ": Invalid checksum"},
      {"unsupported method",
       {ok_a, method12},
       "could not read the archive: Compression method not supported"},
      {"encrypted", {encrypted}, "could not read the archive: Password required to decrypt file"},
      {"file where a folder must go",
       {zipfx::stored_entry("Foo/a", "x"), zipfx::stored_entry("Foo/a/b", "y")},
       "could not create Foo/a in " + target().string() + ": ",
       true},
      {"folder where a file must go",
       {zipfx::folder_entry("Foo/a/"), zipfx::stored_entry("Foo/a", "y")},
       "could not write Foo/a" + into + ": Is a directory (os error 21)"},
      {"empty", {}, "the archive is empty"},
      {"nothing to place", {zipfx::folder_entry("./")}, "the archive holds nothing to place"},
      {"slug that climbs", {ok_a}, "not a usable product name", false, ".."},
      {"slug with a backslash", {ok_a}, "not a usable product name", false, "a\\b"},
      {"slug that is a working name",
       {ok_a},
       "not a usable product name",
       false,
       ".velmora-replaced-Foo"},
  };

  // Every case writes its own archive and must fail. Errors that start with "could not" must name
  // the archive path and the target, never a ".velmora-" working name. No placement journal may
  // remain, the sentinel must be unchanged, and nothing may appear at the absolute or climbing
  // targets.
  const Tree before = zipfx::snapshot(sentinel());
  int n = 0;
  for (const Case& c : cases) {
    const fs::path z = zip("hostile-" + std::to_string(n++) + ".zip");
    zipfx::write_raw_zip(z, c.entries);
    auto result = unpack(z, c.slug);
    ASSERT_FALSE(result.has_value()) << c.what;
    if (c.prefix_only) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.what << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
    if (result.error().starts_with("could not")) {
      EXPECT_EQ(result.error().find(".velmora-"), std::string::npos) << result.error();
    }
    EXPECT_FALSE(fs::exists(placement_journal_path(c.slug))) << c.what;
    EXPECT_EQ(zipfx::snapshot(sentinel()), before) << c.what;
    EXPECT_FALSE(fs::exists(outside)) << c.what;
    EXPECT_FALSE(fs::exists(tmp / "evil.txt")) << c.what;
  }

  // Files that are not archives at all.
  zipfx::write_bytes(zip("text.zip"), "hello, this is not a zip file at all");
  // Bytes that are not a zip and a path that does not exist give distinct errors; the second
  // carries the path and the OS error.
  EXPECT_EQ(error_of(unpack(zip("text.zip"))),
            "this is not a zip the Manager can read: Not a zip archive");
  EXPECT_EQ(error_of(unpack(zip("missing.zip"))), "could not open " + zip("missing.zip").string() +
                                                      ": No such file or directory (os error 2)");
  EXPECT_EQ(zipfx::snapshot(sentinel()), before);
}

TEST_F(UnpackTest, AnyFailedFileOperationPutsTheEarlierInstallBack) {
  // "Bar.txt" starts as a file, and the archive turns it into a folder, so rollback must also
  // restore a file that a folder replaced.
  zipfx::write_bytes(target() / "Bar.txt", "old bar");
  zipfx::write_zip(zip("n.zip"), {
                                     {"Bar.txt/", ""},  // a folder now replaces a file
                                     {"Bar.txt/inner", "inner"},
                                     {"Foo/a.txt", "new a"},
                                     {"Foo/sub/", ""},
                                     {"New/n.txt", "n"},
                                 });
  const Tree previous = zipfx::snapshot(target());
  const Tree fresh = {
      {"Bar.txt", "<dir>"},   {"Bar.txt/inner", "inner"}, {"Foo", "<dir>"},
      {"Foo/a.txt", "new a"}, {"Foo/sub", "<dir>"},       {"New", "<dir>"},
      {"New/n.txt", "n"},     {"Other", "<dir>"},         {"Other/keep.txt", "not ours"},
  };

  // One clean run counts the operations.
  const fs::path pristine = tmp / "pristine";
  // A copy of the starting tree, restored before every faulted run so each run starts from the
  // same state.
  fs::copy(target(), pristine, fs::copy_options::recursive);
  // Built with no failure index, so it only counts operations; that count bounds the loop below.
  FaultyFsOps counter(real_fs_ops());
  ASSERT_TRUE(unpack(zip("n.zip"), kSlug, counter).has_value());
  ASSERT_EQ(zipfx::snapshot(target()), fresh);
  const std::size_t total = counter.calls();
  // At least ten operations, so the faults cover many points in the job.
  ASSERT_GE(total, 10u);

  std::set<std::string> seen;
  // Fails operation n for every n from 1 to the total. A failed job must restore the earlier tree
  // exactly, report the injected I/O error and leave no journal. A job that still succeeds must
  // have failed only a `RemoveAll`.
  for (std::size_t n = 1; n <= total; ++n) {
    fs::remove_all(target());
    fs::copy(pristine, target(), fs::copy_options::recursive);
    FaultyFsOps faulty(real_fs_ops(), n);
    auto result = unpack(zip("n.zip"), kSlug, faulty);
    ASSERT_TRUE(faulty.failed()) << n;
    if (!result) {
      // Keeps the first three words: "could not " is 10 characters, so the first space at or after
      // index 12 ends the third word. For example, "could not replace Foo ..." gives "could not
      // replace".
      seen.insert(result.error().substr(0, result.error().find(' ', 12)));
      EXPECT_EQ(zipfx::snapshot(target()), previous) << "operation " << n << ": " << result.error();
      EXPECT_NE(result.error().find("Input/output error (os error 5)"), std::string::npos);
      EXPECT_FALSE(fs::exists(placement_journal_path(kSlug))) << n;
      continue;
    }
    // Only a failed clean-up lets the job succeed; the new items are all in place and anything
    // left over carries a working name.
    EXPECT_EQ(faulty.failed_kind(), FsOpKind::RemoveAll) << n;
    EXPECT_FALSE(fs::exists(placement_journal_path(kSlug))) << n;
    Tree placed = zipfx::snapshot(target());
    // Leftovers from the failed clean-up carry a ".velmora-" name and are dropped before
    // comparing.
    std::erase_if(placed, [](const auto& kv) { return kv.first.starts_with(".velmora-"); });
    EXPECT_EQ(placed, fresh) << n;
  }
  // All three prefixes appear, so the faults reached creating, replacing and placing.
  EXPECT_EQ(seen,
            (std::set<std::string>{"could not create", "could not replace", "could not place"}));
}

// Sets the cancel flag as the extraction creates one particular folder.
class CancelAt final : public FsOps {
 public:
  // `flag_` is a reference, so the flag it sets must outlive this object; the test passes the
  // fixture's `cancel`.
  CancelAt(fs::path at, std::atomic<bool>& flag) : at_(std::move(at)), flag_(flag) {}
  std::expected<void, std::string> create_dirs(const fs::path& dir) override {
    // The flag is set before the folder is really made, so creating it still succeeds and the job
    // has to notice the flag on its own before the next entry.
    if (dir == at_) flag_ = true;
    return real_fs_ops().create_dirs(dir);
  }
  std::expected<void, std::string> rename(const fs::path& a, const fs::path& b) override {
    return real_fs_ops().rename(a, b);
  }
  std::expected<void, std::string> remove_all(const fs::path& p) override {
    return real_fs_ops().remove_all(p);
  }
  bool exists(const fs::path& p) override { return real_fs_ops().exists(p); }

 private:
  fs::path at_;
  std::atomic<bool>& flag_;
};

TEST_F(UnpackTest, CancelIsSeenBeforeTheNextEntryAndLeavesNoStagingFolder) {
  zipfx::write_zip(zip("c.zip"), {{"Foo/1/", ""}, {"Foo/2/", ""}, {"Foo/3/x", "x"}});
  const Tree before = zipfx::snapshot(sentinel());
  // Entries are "Foo/1/", "Foo/2/" and "Foo/3/x". The flag goes up while "Foo/2" is created in
  // staging, so "Foo/3/x" must never be written and the staging folder must be removed.
  CancelAt ops(staging() / "Foo" / "2", cancel);
  auto result = unpack(zip("c.zip"), kSlug, ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_EQ(zipfx::snapshot(sentinel()), before);

  cancel = true;  // set before the job starts: nothing at all is extracted
  EXPECT_EQ(error_of(unpack(zip("c.zip"))), "cancelled");
  EXPECT_EQ(zipfx::snapshot(sentinel()), before);
}

// Method 9 archives must unpack. Each fixture counts only if plain inflate rejects it and unzip
// accepts it, which shows that it uses what only the enhanced format allows.
TEST_F(UnpackTest, EnhancedDeflateArchivesFromSevenZipAndByHand) {
  const auto seven = zipfx::seven_zip();
  ASSERT_TRUE(seven.has_value()) << "7-Zip is missing (scripts/setup.sh installs it)";
  const auto unzip = zipfx::find_program({"unzip"});
  ASSERT_TRUE(unzip.has_value()) << "unzip is missing (scripts/setup.sh installs it)";

  // 7-Zip: a tree with a file whose repeats lie 48 KiB back (distance codes 30 and 31), text,
  // an empty file and an empty folder.
  const fs::path src = tmp / "src";
  const std::string far = zipfx::repeated_random(48 * 1024, 6, 21);
  zipfx::write_bytes(src / "Aircraft" / "liveries" / "far.bin", far);
  zipfx::write_bytes(src / "Aircraft" / "notes.txt", zipfx::text_lines(20000, 4));
  zipfx::write_bytes(src / "Aircraft" / "empty.cfg", "");
  fs::create_directories(src / "Aircraft" / "sounds");
  zipfx::seven_zip_deflate64(*seven, src, zip("7z.zip"));
  const zipfx::RawData raw = zipfx::raw_entry(zip("7z.zip"), "Aircraft/liveries/far.bin");
  // 7-Zip must have written method 9 for this file, or the archive would not test enhanced deflate
  // at all.
  ASSERT_EQ(raw.method, 9);
  EXPECT_EQ(zipfx::raw_inflate(raw.bytes), Z_DATA_ERROR)
      << "7-Zip made no match beyond 32 KiB; the fixture proves nothing";
  const auto tested = zipfx::run({*unzip, "-t", zip("7z.zip").string()});
  // unzip accepts the archive, so any refusal below would be the unpacker's own.
  EXPECT_EQ(tested.code, 0) << tested.output;

  auto result = unpack(zip("7z.zip"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->placed, std::vector<std::string>{"Aircraft"});
  // Comparing whole snapshots also covers the empty file and the empty "sounds" folder.
  EXPECT_EQ(zipfx::snapshot(target() / "Aircraft"), zipfx::snapshot(src / "Aircraft"));

  // By hand: length symbol 285, which 7-Zip never writes, and the farthest distances.
  const zipfx::BuiltStream long_matches = zipfx::length285_stream();
  const zipfx::BuiltStream far_matches = zipfx::far_distance_stream();
  // Plain inflate rejects both hand-built streams too, so each relies on enhanced deflate.
  EXPECT_EQ(zipfx::raw_inflate(long_matches.compressed), Z_DATA_ERROR);
  EXPECT_EQ(zipfx::raw_inflate(far_matches.compressed), Z_DATA_ERROR);
  zipfx::write_raw_zip(zip("hand.zip"),
                       {zipfx::folder_entry("Liveries/"),
                        {"Liveries/long.bin", long_matches.compressed, 9,
                         zipfx::crc_of(long_matches.expected), long_matches.expected.size()},
                        {"Liveries/far.bin", far_matches.compressed, 9,
                         zipfx::crc_of(far_matches.expected), far_matches.expected.size()}});
  const auto hand_tested = zipfx::run({*unzip, "-t", zip("hand.zip").string()});
  EXPECT_EQ(hand_tested.code, 0) << hand_tested.output;

  result = unpack(zip("hand.zip"));
  ASSERT_TRUE(result.has_value()) << result.error();
  // EXPECT_TRUE on `==` keeps a failure from printing the whole contents.
  EXPECT_TRUE(zipfx::read_bytes(target() / "Liveries" / "long.bin") == long_matches.expected);
  EXPECT_TRUE(zipfx::read_bytes(target() / "Liveries" / "far.bin") == far_matches.expected);
}

}  // namespace
