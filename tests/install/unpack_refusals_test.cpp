// Archives whose entries share bytes or disagree with their local headers, trees that Windows
// cannot hold as the archive spells them, and files named twice: refused before anything is
// written.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "install/unpack.hpp"
#include "install/zip_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace zipfx = vm::test::zipfx;
using vm::install::unpack_zip_job;
using zipfx::RawEntry;
using Tree = std::map<std::string, std::string>;

// A simulator folder holding an earlier install of "Foo", inside a sentinel folder; zips live
// outside the sentinel.
class UnpackRefusalTest : public ::testing::Test {
 protected:
  // Seeds the tree that every refusal must leave alone: "beside.txt" sits next to the simulator
  // folder, outside the target, so a write that escapes the target also changes the sentinel
  // snapshot. The earlier "Foo" install shows whether a refused archive touched an item it names.
  UnpackRefusalTest() {
    zipfx::write_bytes(sentinel() / "beside.txt", "next to the simulator");
    zipfx::write_bytes(target() / "Foo" / "a.txt", "old a");
    zipfx::write_bytes(target() / "Foo" / "sub" / "b.txt", "old b");
    fs::create_directories(tmp / "zips");
  }

  fs::path sentinel() const { return tmp / "sentinel"; }
  fs::path target() const { return tmp / "sentinel" / "sim" / "Community"; }

  // Each call writes a new archive, numbered by `made_` ("z0.zip", "z1.zip", ...), so the cases in
  // one test never overwrite each other's file. It passes no progress callback and a cancel flag
  // that stays false, so any refusal comes from the archive itself.
  std::expected<vm::install::UnpackResult, std::string> unpack(const std::vector<RawEntry>& e) {
    const fs::path zip = tmp / "zips" / ("z" + std::to_string(made_++) + ".zip");
    zipfx::write_raw_zip(zip, e);
    return unpack_zip_job(zip, target(), "test-product", cancel_, nullptr);
  }

  vm::test::TempDir tmp;

 private:
  std::atomic<bool> cancel_{false};
  int made_ = 0;
};

// The expected error for a refusal while reading; tests compare whole strings with EXPECT_EQ, so
// this prefix must match the reader's wording exactly.
std::string could_not_read(const std::string& why) {
  return "could not read the archive: " + why;
}
std::string not_placed(const std::string& name) {
  return "the archive contains a name the Manager will not place (" + name + ")";
}

// `count` records over one local header holding a megabyte of zeros: a few kilobytes that would
// unpack to `count` megabytes.
std::vector<RawEntry> shared_header_bomb(int count, bool zip64) {
  std::vector<RawEntry> entries;
  // 1 << 20 is 1,048,576 zero bytes, which deflate to very little.
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < count; ++i) {
    RawEntry e = zipfx::deflated_entry("Foo/" + std::to_string(i) + ".bin", zeros);
    e.zip64 = zip64;
    // Entry 0 owns the only local header and every later record points back at it, so the reader
    // sees entry 0's data reaching over where entry 1 should begin; the expected error therefore
    // names "Foo/0.bin", not a later entry.
    if (i > 0) e.shares_header_of = 0;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The first entry's records claim 100 more compressed bytes than it has, taking in the local
// header of the one after.
std::vector<RawEntry> running_into_the_next(bool zip64) {
  RawEntry first = zipfx::deflated_entry("Foo/a.txt", zipfx::text_lines(200, 3));
  // The claim is the real compressed length plus 100, held in the 32-bit field. The next entry is
  // stored with 300 bytes, so the claimed range ends inside that entry rather than past the end of
  // the archive.
  first.claimed_compressed = static_cast<std::uint32_t>(first.compressed.size() + 100);
  first.zip64 = zip64;
  RawEntry second = zipfx::stored_entry("Foo/b.txt", std::string(300, 'b'));
  second.zip64 = zip64;
  return {first, second};
}

TEST_F(UnpackRefusalTest, OverlappingEntriesAndForeignLocalNamesAreRefused) {
  RawEntry last_runs_on = zipfx::stored_entry("Foo/b.txt", "b");
  // A one-byte stored entry claiming 40 bytes; because it is the last entry, the excess lands in
  // the central directory instead of another local header.
  last_runs_on.claimed_compressed = 40;  // into the central directory
  RawEntry renamed = zipfx::stored_entry("Foo/a.txt", "harmless");
  // Only the local header carries the other name. The error names the central-directory name
  // "Foo/a.txt", so a mismatch is reported under the name the archive lists.
  renamed.local_name = "Foo/other.txt";
  RawEntry renamed_longer = zipfx::stored_entry("Foo/a.txt", "harmless");
  // The local name only extends the central one, so a prefix comparison would accept it; this case
  // requires the two names to be equal in full.
  renamed_longer.local_name = "Foo/a.txt.exe";

  struct Case {
    std::string what;
    std::vector<RawEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"records sharing one local header", shared_header_bomb(8, false),
       could_not_read("Entry data overlaps the next entry (Foo/0.bin)")},
      {"records sharing one local header, ZIP64", shared_header_bomb(8, true),
       could_not_read("Entry data overlaps the next entry (Foo/0.bin)")},
      {"data running into the next local header", running_into_the_next(false),
       could_not_read("Entry data overlaps the next entry (Foo/a.txt)")},
      {"data running into the next local header, ZIP64 sizes", running_into_the_next(true),
       could_not_read("Entry data overlaps the next entry (Foo/a.txt)")},
      {"data running into the central directory",
       {zipfx::stored_entry("Foo/a.txt", "a"), last_runs_on},
       could_not_read("Entry data overlaps the central directory (Foo/b.txt)")},
      {"local header with another name",
       {zipfx::folder_entry("Foo/"), renamed},
       could_not_read("Local header names another file (Foo/a.txt)")},
      {"local header with a longer name",
       {renamed_longer},
       could_not_read("Local header names another file (Foo/a.txt)")},
  };

  // Taken once because every case must leave the sentinel exactly as it was, so each case is
  // compared with the same snapshot.
  const Tree before = zipfx::snapshot(sentinel());
  for (const Case& c : cases) {
    auto result = unpack(c.entries);
    // A wrongly accepted archive maps to "<placed>", so the failure prints readable text instead
    // of throwing on `error()`.
    EXPECT_EQ(result ? "<placed>" : result.error(), c.error) << c.what;
    EXPECT_EQ(zipfx::snapshot(sentinel()), before) << c.what;
  }
}

// Cross-checks the fixture against unzip: the shared-header archive counts as a real bomb only if
// another reader also rejects it with a message containing "overlap". ASSERT stops the test if
// unzip is not found.
TEST_F(UnpackRefusalTest, UnzipRefusesTheSharedHeaderFixtureToo) {
  const auto unzip = zipfx::find_program({"unzip"});
  ASSERT_TRUE(unzip.has_value()) << "unzip is missing (scripts/setup.sh installs it)";
  const fs::path zip = tmp / "zips" / "bomb.zip";
  zipfx::write_raw_zip(zip, shared_header_bomb(8, false));
  const auto tested = zipfx::run({*unzip, "-t", zip.string()});
  EXPECT_NE(tested.code, 0) << tested.output;
  EXPECT_NE(tested.output.find("overlap"), std::string::npos) << tested.output;
}

// Every device name in some spelling, in a component below the top.
std::vector<std::string> device_names_in_the_tree() {
  // Four names plus COM1–COM9 and LPT1–LPT9 make 22 device names, each turned into one path below.
  std::vector<std::string> devices = {"CON", "PRN", "AUX", "NUL"};
  for (char d = '1'; d <= '9'; ++d) {
    devices.push_back(std::string("COM") + d);
    devices.push_back(std::string("LPT") + d);
  }
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    std::string lower = devices[i];
    // The cast to unsigned char keeps `tolower` defined for bytes above 127.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string mixed = lower;
    mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
    // Rotates through five spellings by index. For example, i=0 "CON" gives "Foo/sub/CON", i=1
    // "PRN" gives "Foo/prn.txt", i=2 "AUX" gives "Foo/Aux.tar.gz", i=3 "NUL" gives "Foo/nul. " and
    // i=4 "COM1" gives "Foo/Com1 .dat".
    switch (i % 5) {
      case 0:
        paths.push_back("Foo/sub/" + devices[i]);
        break;
      case 1:
        paths.push_back("Foo/" + lower + ".txt");
        break;
      case 2:
        paths.push_back("Foo/" + mixed + ".tar.gz");
        break;
      case 3:
        paths.push_back("Foo/" + lower + ". ");
        break;
      default:
        paths.push_back("Foo/" + mixed + " .dat");
        break;
    }
  }
  return paths;
}

// The expected name is the component where the clash is found, spelled as in the later entry. So
// "Foo/Sub/a.txt" then "Foo/SUB/b.txt" shows "Foo/SUB". Trailing dots and spaces, non-ASCII case,
// "./" segments and backslashes all fold to the spelling they collide with.
TEST_F(UnpackRefusalTest, NamesWindowsCannotHoldAndFilesNamedTwiceAreRefused) {
  struct Case {
    std::vector<std::string> names;  // a folder ends with "/"
    std::string shown;
  };
  std::vector<Case> cases = {
      {{"Foo/Sub/a.txt", "Foo/SUB/b.txt"}, "Foo/SUB"},
      {{"Foo/readme.txt", "Foo/README.TXT"}, "Foo/README.TXT"},
      {{"Foo/A/", "Foo/a/x"}, "Foo/a"},
      {{"Foo/x/Deep/a", "Foo/x/deep/b"}, "Foo/x/deep"},
      {{"Foo/sub/a", "Foo/sub./b"}, "Foo/sub."},
      {{"Foo/sub/a", "Foo/sub /b"}, "Foo/sub "},
      {{"Foo/ÄRGER/a", "Foo/ärger/b"}, "Foo/ärger"},
      {{"aux/x"}, "aux"},
      {{"Foo/lpt1/", "Foo/lpt1/x"}, "Foo/lpt1"},
      // One file named twice: the later entry would replace the earlier one.
      {{"Foo/a.txt", "Foo/a.txt"}, "Foo/a.txt"},
      {{"Foo/", "Foo/sub/a", "Foo/x", "Foo/./sub/a"}, "Foo/sub/a"},
      {{"Foo/sub/a", "Foo\\sub\\a"}, "Foo/sub/a"},
      {{"top.txt", "Foo/a", "top.txt"}, "top.txt"},
  };
  // A device path is its own case, and because the device sits in its last component, the shown
  // name is the whole path.
  for (const std::string& path : device_names_in_the_tree()) cases.push_back({{path}, path});

  const Tree before = zipfx::snapshot(sentinel());
  for (const Case& c : cases) {
    std::vector<RawEntry> entries;
    for (const std::string& n : c.names) {
      // A name ending in "/" becomes a folder entry; every other name becomes a one-byte stored
      // file.
      entries.push_back(n.ends_with('/') ? zipfx::folder_entry(n) : zipfx::stored_entry(n, "x"));
    }
    auto result = unpack(entries);
    // Failures are labelled with the last name, the one whose arrival triggers the refusal in
    // these cases.
    EXPECT_EQ(result ? "<placed>" : result.error(), not_placed(c.shown)) << c.names.back();
    EXPECT_EQ(zipfx::snapshot(sentinel()), before) << c.names.back();
  }
}

// Near misses must pass. "console", "com10", "lpt", "AUXILIARY", "nulx" and "a.con" only resemble
// device names. The two "README" files differ in case but sit in different folders. A folder may
// be named twice. Data descriptors and ZIP64 sizes, alone or together, still place.
TEST_F(UnpackRefusalTest, NearMissesDescriptorsAndZip64EntriesArePlaced) {
  const std::string text = zipfx::text_lines(300, 9);
  RawEntry described = zipfx::deflated_entry("Foo/Sub/described.txt", text);
  described.descriptor = true;
  RawEntry wide = zipfx::stored_entry("Foo/Sub/wide.bin", "zip64 sizes");
  wide.zip64 = true;
  RawEntry both = zipfx::deflated_entry("Foo/both.txt", text);
  both.zip64 = true;
  both.descriptor = true;

  const std::vector<RawEntry> entries = {
      zipfx::folder_entry("Foo/"),
      zipfx::stored_entry("Foo/console.txt", "1"),
      zipfx::stored_entry("Foo/com10", "2"),
      zipfx::stored_entry("Foo/lpt", "3"),
      zipfx::stored_entry("Foo/AUXILIARY/nulx.txt", "4"),
      zipfx::stored_entry("Foo/a.con", "5"),
      zipfx::stored_entry("Foo/Sub/x/README", "6"),
      zipfx::stored_entry("Foo/Sub/y/readme", "7"),  // same letters, another folder
      zipfx::folder_entry("Foo/"),                   // a folder may be named again
      zipfx::folder_entry("Foo/Sub/"),               // the folder "Foo/Sub/x/..." implied
      zipfx::folder_entry("Foo/Sub/x/"),
      described,
      wide,
      both,
  };
  auto result = unpack(entries);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Every entry lies under "Foo", so it is the only top-level item placed.
  EXPECT_EQ(result->placed, std::vector<std::string>{"Foo"});
  const Tree want = {
      {"Foo", "<dir>"},
      {"Foo/console.txt", "1"},
      {"Foo/com10", "2"},
      {"Foo/lpt", "3"},
      {"Foo/AUXILIARY", "<dir>"},
      {"Foo/AUXILIARY/nulx.txt", "4"},
      {"Foo/a.con", "5"},
      {"Foo/Sub", "<dir>"},
      {"Foo/Sub/x", "<dir>"},
      {"Foo/Sub/x/README", "6"},
      {"Foo/Sub/y", "<dir>"},
      {"Foo/Sub/y/readme", "7"},
      {"Foo/Sub/described.txt", text},
      {"Foo/Sub/wide.bin", "zip64 sizes"},
      {"Foo/both.txt", text},
  };
  // The old "Foo/a.txt" and "Foo/sub" are absent, so the earlier install is replaced as a whole
  // rather than merged. The snapshot also holds no staging folder.
  EXPECT_EQ(zipfx::snapshot(target()), want);
}

}  // namespace
