// The registry facility: the value model, and the on-disk store with its fixture script.
#include "platform/registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/registry_store.hpp"

// Declared here because run() copies the whole current environment before applying its changes.
extern char** environ;

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// The backslash-separated key paths used throughout. Test-only helpers such as key_dir split on
// the backslash.
constexpr std::string_view kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// A second real-looking key path, used for the delete and access tests.
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Maps error codes to names so that failures and comparisons show readable text instead of enum
// numbers.
std::string errc_name(RegistryErrc code) {
  switch (code) {
    case RegistryErrc::NotFound:
      return "NotFound";
    case RegistryErrc::AccessDenied:
      return "AccessDenied";
    case RegistryErrc::Io:
      return "Io";
    case RegistryErrc::InvalidData:
      return "InvalidData";
    case RegistryErrc::InvalidArgument:
      return "InvalidArgument";
  }
  // Reached only for a value outside the enumerators, which the switch does not cover.
  return "?";
}

template <class T>
std::string outcome(const RegistryResult<T>& r) {
  // Collapses any result to "ok" or its error name, so cases of different result types can sit in
  // one table of strings.
  return r ? std::string("ok") : errc_name(r.error().code);
}

std::string script_path() {
  // VELMORA_SOURCE_DIR must be defined by the build, pointing at the source tree that holds the
  // fixture script.
  return std::string(VELMORA_SOURCE_DIR) + "/tools/fixtures/reg-write.sh";
}

std::string slurp(const fs::path& p) {
  // Reads in binary mode so line ends and NUL bytes come back unchanged for exact comparisons.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& p, std::string_view content) {
  // Truncates, so each call replaces the whole file; the damaged-file test relies on this to reuse
  // one value file.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

struct ProcResult {
  // A code of -1 means the pipe could not be made or the child did not exit normally.
  int code = -1;
  std::string err;
};

// Runs a program with the current environment plus `env` (an empty value removes the variable),
// capturing its standard error.
ProcResult run(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}) {
  // Drops every inherited entry whose name appears in `env`, then adds only the non-empty
  // overrides. For example, {"XDG_CONFIG_HOME", ""} removes that variable altogether.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // An entry with no '=' compares its whole text as the name, because find returns npos and
    // substr takes everything.
    if (!env.contains(std::string(entry.substr(0, entry.find('=')))))
      env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) env_strings.push_back(k + "=" + v);
  }
  // Both arrays point into strings that live until execve, and each ends with the null pointer
  // execve requires.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC on both ends, so the child's copy of the read end closes on exec. dup2 onto fd 2
  // gives a descriptor without that flag, so the write end survives as standard error.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    // Standard input comes from /dev/null, so a script that reads input gets end-of-file at once
    // instead of waiting.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent closes its write end before this point. Without that, the read loop would never see
  // end-of-file, because the parent would still hold a writer.
  ProcResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) result.err.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, like a pipe failure, so tests expecting 0 or 2 still
  // fail clearly.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Each test gets a fresh temporary folder with the store at <tmp>/velmora-registry.
class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's with a unique name, so parallel test runs do not share a store.
    std::string tmpl = (fs::temp_directory_path() / "vm-registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // The store folder itself is not created, so each test starts from an absent store.
    root_ = tmp_ / "velmora-registry";
  }
  // Errors are collected in `ec` and ignored, so cleanup never fails a test.
  void TearDown() override {
    std::error_code ec;
    // Tests take permissions away; give them back so the folder can go.
    for (auto it = fs::recursive_directory_iterator(tmp_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Adds owner rights to every entry first, because some tests remove rights and remove_all
      // could not otherwise descend into or delete those entries.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(tmp_, ec);
  }

  // The folder of a key as the store lays it out (names without escapes only).
  fs::path key_dir(std::string_view hive, std::string_view key) const {
    // The hive folder name is passed in as it appears on disk (for example "HKCU"), not as a Hive
    // value.
    fs::path p = root_ / hive;
    std::string_view rest = key;
    // Splits on single backslashes with no escaping. "Software\\Types" becomes
    // <root>/HKCU/Software/Types, so only plain names map correctly.
    while (!rest.empty()) {
      const auto sep = rest.find('\\');
      p /= std::string(rest.substr(0, sep));
      rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    }
    return p;
  }

  ProcResult reg_write(const std::vector<std::string>& args) {
    // The script gets the test's store folder explicitly through --root rather than finding it
    // from the environment.
    std::vector<std::string> argv{"/bin/bash", script_path(), "--root", root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  fs::path tmp_;
  fs::path root_;
};

// ---- the value model --------------------------------------------------------------------------

TEST(RegistryValueTest, TypedValuesCarryTheBytesWindowsStores) {
  struct Case {
    const char* what;
    RegistryValue value;
    ValueType type;
    Bytes data;
  };
  // Strings become UTF-16LE with a two-byte terminator: "A" is 41 00 00 00, and "" is 00 00. A
  // multi-string ends each item and then the list, so {"a","b"} takes 10 bytes. Bad UTF-8 becomes
  // FD FF, the replacement character. Dword 0x01020304 is stored 04 03 02 01.
  const Case cases[] = {
      {"sz", RegistryValue::string("A"), ValueType::String, {0x41, 0, 0, 0}},
      {"empty sz", RegistryValue::string(""), ValueType::String, {0, 0}},
      {"sz above the BMP",
       RegistryValue::string("\xF0\x9D\x84\x9E"),
       ValueType::String,
       {0x34, 0xD8, 0x1E, 0xDD, 0, 0}},
      {"sz from bad UTF-8", RegistryValue::string("\xFF"), ValueType::String, {0xFD, 0xFF, 0, 0}},
      {"expand_sz",
       RegistryValue::expand_string("%A%"),
       ValueType::ExpandString,
       {'%', 0, 'A', 0, '%', 0, 0, 0}},
      {"multi_sz",
       RegistryValue::multi_string({"a", "b"}),
       ValueType::MultiString,
       {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"empty multi_sz", RegistryValue::multi_string({}), ValueType::MultiString, {0, 0}},
      {"dword", RegistryValue::dword(0x01020304), ValueType::Dword, {4, 3, 2, 1}},
      {"qword",
       RegistryValue::qword(0x0102030405060708),
       ValueType::Qword,
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"binary", RegistryValue::binary({0, 0xFF}), ValueType::Binary, {0, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the type and the exact stored bytes are compared, so an encoding change shows up even
    // when reading back would hide it.
    EXPECT_EQ(c.value.type(), c.type);
    EXPECT_EQ(c.value.data(), c.data);
  }
}

TEST(RegistryValueTest, TypedReadsTakeOnlyTheirOwnTypesAndSizes) {
  // The empty middle item survives, even though a multi-string uses an empty item as its
  // terminator on disk.
  const auto multi = RegistryValue::multi_string({"one", "", "two words"});
  EXPECT_EQ(multi.as_multi_string(), (std::vector<std::string>{"one", "", "two words"}));
  // as_text joins the items with line breaks and adds none at the end.
  EXPECT_EQ(multi.as_text(), "one\n\ntwo words");
  EXPECT_EQ(RegistryValue::multi_string({}).as_multi_string(), std::vector<std::string>());
  EXPECT_EQ(RegistryValue::string("Grüße ✈ \xF0\x9D\x84\x9E").as_string(),
            "Grüße ✈ \xF0\x9D\x84\x9E");
  EXPECT_EQ(RegistryValue::expand_string("%LOCALAPPDATA%\\x").as_text(), "%LOCALAPPDATA%\\x");
  // A string stored without its NUL, or with several, reads the same.
  EXPECT_EQ(RegistryValue::raw(ValueType::String, {'h', 0, 'i', 0}).as_string(), "hi");
  EXPECT_EQ(RegistryValue::raw(ValueType::String, {'h', 0, 0, 0, 0, 0}).as_string(), "h");
  // An unpaired surrogate is replaced, not dropped.
  EXPECT_EQ(RegistryValue::raw(ValueType::String, {0x00, 0xD8, 'x', 0}).as_string(),
            "\xEF\xBF\xBDx");

  // Big-endian 00 00 01 02 reads as 0x0102 = 258.
  EXPECT_EQ(RegistryValue::raw(ValueType::DwordBigEndian, {0, 0, 1, 2}).as_dword(), 258u);
  // A dword of three bytes is refused, not padded.
  EXPECT_EQ(RegistryValue::raw(ValueType::Dword, {1, 2, 3}).as_dword(), std::nullopt);
  // Each typed read accepts only its own type, with no conversion between widths or from text.
  EXPECT_EQ(RegistryValue::qword(7).as_dword(), std::nullopt);
  EXPECT_EQ(RegistryValue::dword(7).as_qword(), std::nullopt);
  EXPECT_EQ(RegistryValue::dword(7).as_text(), std::nullopt);
  EXPECT_EQ(RegistryValue::string("7").as_dword(), std::nullopt);
  EXPECT_EQ(RegistryValue::binary({'a', 0}).as_string(), std::nullopt);

  EXPECT_EQ(value_type_name(ValueType::Dword), "DWord");
  EXPECT_EQ(value_type_name(ValueType::MultiString), "MultiString");
  // Any number outside the enum names itself "Unknown" instead of failing.
  EXPECT_EQ(value_type_name(static_cast<ValueType>(42)), "Unknown");
  EXPECT_EQ(parse_hive("HKLM"), Hive::LocalMachine);
  // Per these two cases, only the upper-case short form parses.
  EXPECT_EQ(parse_hive("hkcu"), std::nullopt);
}

TEST(RegistryValueTest, Wow64PathInsertsTheNodeAfterSoftware) {
  // The node goes after a leading "Software" component of any letter case. It is added just once
  // even if already present, and other roots, a "SoftwareX" prefix and the empty path stay as they
  // are.
  const std::pair<const char*, const char*> cases[] = {
      {"Software\\Microsoft\\X", "Software\\WOW6432Node\\Microsoft\\X"},
      {"SOFTWARE\\X", "SOFTWARE\\WOW6432Node\\X"},
      {"Software", "Software\\WOW6432Node"},
      {"Software\\wow6432node\\X", "Software\\wow6432node\\X"},
      {"System\\X", "System\\X"},
      {"SoftwareX\\Y", "SoftwareX\\Y"},
      {"", ""},
  };
  // The input is streamed with each failure so a wrong case is named.
  for (const auto& [in, out] : cases) EXPECT_EQ(wow64_32_path(in), out) << in;
}

// ---- the store --------------------------------------------------------------------------------

TEST_F(RegistryStoreTest, EveryTypeRoundTripsThroughTheDisk) {
  // Twenty entries, each written under its own name, so the name count checked below must match
  // exactly.
  const std::pair<std::string, RegistryValue> values[] = {
      {"DisplayName", RegistryValue::string("Foo App")},
      {"Empty", RegistryValue::string("")},
      {"Lines", RegistryValue::string("one\ntwo\n")},
      {"Unicode", RegistryValue::string("Grüße ✈ \xF0\x9D\x84\x9E")},
      {"Expand", RegistryValue::expand_string("%LOCALAPPDATA%\\Foo")},
      {"Multi", RegistryValue::multi_string({"C:\\a", "b c", ""})},
      {"MultiEmpty", RegistryValue::multi_string({})},
      {"MultiWithBreak", RegistryValue::multi_string({"a\nb", "c"})},
      {"Zero", RegistryValue::dword(0)},
      {"DwordMax", RegistryValue::dword(0xFFFFFFFF)},
      {"QwordMax", RegistryValue::qword(0xFFFFFFFFFFFFFFFF)},
      {"Bytes", RegistryValue::binary({0x00, 0x01, 0x7F, 0x80, 0xFF})},
      {"NoBytes", RegistryValue::binary({})},
      // Shapes that only a raw write produces; they must come back byte for byte.
      {"BigEndian", RegistryValue::raw(ValueType::DwordBigEndian, {0, 0, 1, 2})},
      {"ShortDword", RegistryValue::raw(ValueType::Dword, {1, 2, 3})},
      {"OddString", RegistryValue::raw(ValueType::String, {'a', 0, 'b'})},
      {"InnerNul", RegistryValue::raw(ValueType::String, {'a', 0, 0, 0, 'b', 0, 0, 0})},
      {"LoneSurrogate", RegistryValue::raw(ValueType::ExpandString, {0x00, 0xD8, 0, 0})},
      {"None", RegistryValue::raw(ValueType::None, {})},
      {"Unknown", RegistryValue::raw(static_cast<ValueType>(0x12345678), {9})},
  };
  // A separate reader object reads the values back, so they do not come from the writer object.
  RegistryStore writer(root_);
  ASSERT_TRUE(writer.create_key(Hive::CurrentUser, "Software\\Types"));
  for (const auto& [name, value] : values) {
    ASSERT_TRUE(writer.write_value(Hive::CurrentUser, "Software\\Types", name, value)) << name;
  }
  const RegistryStore reader(root_);
  for (const auto& [name, value] : values) {
    const auto got = reader.read_value(Hive::CurrentUser, "Software\\Types", name);
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    // The whole value is compared, type and bytes, so raw shapes such as the three-byte dword must
    // come back unchanged.
    EXPECT_EQ(*got, value) << name;
  }
  // std::size(values) is 20. A value lost or merged by name would show up here.
  EXPECT_EQ(reader.value_names(Hive::CurrentUser, "Software\\Types")->size(), std::size(values));
}

TEST_F(RegistryStoreTest, ValueFilesUseTheDocumentedFormat) {
  // The format is shared with fixture scripts; pin what the program writes...
  RegistryStore store(root_);
  // The key is created before the writes, because writing into a missing key returns NotFound.
  const std::string key = std::string(kUninstall) + "\\FooApp";
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, key));
  const std::pair<std::string, RegistryValue> written[] = {
      {"DisplayName", RegistryValue::string("Foo App")},
      {"Path", RegistryValue::expand_string("%A%\\b")},
      {"List", RegistryValue::multi_string({"a", "b c"})},
      {"EstimatedSize", RegistryValue::dword(1234)},
      {"Big", RegistryValue::qword(5000000000)},
      {"Blob", RegistryValue::binary({0xDE, 0xAD})},
      {"", RegistryValue::string("default")},
      {"Short", RegistryValue::raw(ValueType::Dword, {1, 2, 3})},
  };
  for (const auto& [name, value] : written)
    ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, name, value));
  const fs::path dir = key_dir("HKCU", key);
  // sz data carries no trailing line break, so text that ends in one keeps it exactly.
  EXPECT_EQ(slurp(dir / "@DisplayName"), "sz\nFoo App");
  EXPECT_EQ(slurp(dir / "@Path"), "expand_sz\n%A%\\b");
  // Every multi_sz item is followed by its own line break, so an empty list is just the tag line.
  EXPECT_EQ(slurp(dir / "@List"), "multi_sz\na\nb c\n");
  EXPECT_EQ(slurp(dir / "@EstimatedSize"), "dword\n1234\n");
  EXPECT_EQ(slurp(dir / "@Big"), "qword\n5000000000\n");
  // binary is written as lower-case hex on one line.
  EXPECT_EQ(slurp(dir / "@Blob"), "binary\ndead\n");
  // The default value, whose name is empty, lives in the file named "@" alone.
  EXPECT_EQ(slurp(dir / "@"), "sz\ndefault");
  // A shape the typed tags cannot hold is stored as "raw" with its numeric type, 4 here. "raw 5"
  // below reads as a big-endian dword.
  EXPECT_EQ(slurp(dir / "@Short"), "raw 4\n010203\n");

  // ...and what a hand-written fixture may put there.
  const std::pair<std::string, RegistryValue> accepted[] = {
      {"sz", RegistryValue::string("")},
      {"sz\r\nwindows line end", RegistryValue::string("windows line end")},
      {"dword\n 0x1F \n", RegistryValue::dword(31)},
      {"dword\n7", RegistryValue::dword(7)},
      {"dword\n0007\n", RegistryValue::dword(7)},
      {"binary\nDE AD\nbe ef\n", RegistryValue::binary({0xDE, 0xAD, 0xBE, 0xEF})},
      {"multi_sz\na\nb", RegistryValue::multi_string({"a", "b"})},
      {"multi_sz\n", RegistryValue::multi_string({})},
      {"raw 5\n00000102\n", RegistryValue::raw(ValueType::DwordBigEndian, {0, 0, 1, 2})},
  };
  for (const auto& [content, value] : accepted) {
    // The same "@Hand" file is replaced in each round, so each case is read alone.
    spit(dir / "@Hand", content);
    const auto got = store.read_value(Hive::CurrentUser, key, "Hand");
    ASSERT_TRUE(got) << content << ": " << got.error().message;
    EXPECT_EQ(*got, value) << content;
  }
}

TEST_F(RegistryStoreTest, NamesMatchWithoutLetterCaseAndKeepTheirCase) {
  RegistryStore store(root_);
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, "Software\\Velmora\\FooApp"));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, "Software\\Velmora\\FooApp", "DisplayName",
                                RegistryValue::string("Foo")));

  // Key path and value name both match regardless of ASCII letter case.
  auto got = store.read_value(Hive::CurrentUser, "SOFTWARE\\velmora\\fOOaPP", "DISPLAYNAME");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->as_string(), "Foo");

  // Rewriting under another case replaces the value and keeps the stored name.
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, "software\\VELMORA\\fooapp", "displayname",
                                RegistryValue::string("Bar")));
  // The stored name keeps the spelling of the first write, "DisplayName", even though the rewrite
  // used all lower case.
  EXPECT_EQ(*store.value_names(Hive::CurrentUser, "Software\\Velmora\\FooApp"),
            std::vector<std::string>{"DisplayName"});
  EXPECT_EQ(
      store.read_value(Hive::CurrentUser, "Software\\Velmora\\FooApp", "DisplayName")->as_string(),
      "Bar");

  // Creating below a key spelled otherwise reuses the key folders.
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, "SOFTWARE\\VELMORA\\FOOAPP\\Sub"));
  // The upper-case create reused the existing folders, so listings still show the original
  // spellings and just the new "Sub" was added.
  EXPECT_EQ(*store.subkeys(Hive::CurrentUser, "Software"), std::vector<std::string>{"Velmora"});
  EXPECT_EQ(*store.subkeys(Hive::CurrentUser, "software\\velmora"),
            std::vector<std::string>{"FooApp"});
  // Checked on disk as well: a single "Software" folder, not a second spelling beside it.
  std::vector<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(root_ / "HKCU"))
    on_disk.push_back(e.path().filename());
  EXPECT_EQ(on_disk, std::vector<std::string>{"Software"});

  // Only ASCII letters fold.
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, "Software\\Ärger"));
  // Ä and ä differ outside ASCII, so the lower-case spelling is another key, while ASCII letters
  // in the same path still fold.
  EXPECT_FALSE(*store.key_exists(Hive::CurrentUser, "Software\\ärger"));
  EXPECT_TRUE(*store.key_exists(Hive::CurrentUser, "software\\Ärger"));

  // A store edited by hand can hold two spellings; the first in byte order wins, always.
  fs::create_directories(root_ / "HKCU" / "Software" / "velmora");
  spit(root_ / "HKCU" / "Software" / "velmora" / "@DisplayName", "sz\nhidden");
  EXPECT_EQ(
      store.read_value(Hive::CurrentUser, "software\\velmora\\fooapp", "displayname")->as_string(),
      "Bar");
  // Two entries, not three: the duplicate spelling is listed once.
  EXPECT_EQ(store.subkeys(Hive::CurrentUser, "Software")->size(), 2u);  // Velmora, Ärger
}

TEST_F(RegistryStoreTest, NamesThatFilesCannotHoldSurviveTheirEscapes) {
  RegistryStore store(root_);
  // Names a folder could not hold as they are: a slash, ".", "..", "%41" (which must not decode as
  // an escape), a leading "@" (the value-file prefix), a tab and non-ASCII text.
  const std::vector<std::string> key_names{"a/b", "50%", "%41",       ".hidden", ".", "..",
                                           "@",   "@x",  "tab\there", "Ünïcode", "=", "x y"};
  // Value names also include the empty default name and a backslash, which is allowed in a value
  // name though it separates keys.
  const std::vector<std::string> value_names{"a/b",  "50%",     "%41", ".hidden", ".",
                                             "..",   "@",       "@x",  "",        "tab\there",
                                             "x\\y", "Ünïcode", "%"};
  for (const auto& k : key_names) {
    const std::string key = "Software\\Odd\\" + k;
    ASSERT_TRUE(store.create_key(Hive::LocalMachine, key)) << k;
    ASSERT_TRUE(store.write_value(Hive::LocalMachine, key, "v", RegistryValue::string(k))) << k;
  }
  for (const auto& v : value_names) {
    ASSERT_TRUE(store.write_value(Hive::LocalMachine, "Software\\Odd", v, RegistryValue::string(v)))
        << v;
  }
  // A fresh reader decodes the names from disk.
  const RegistryStore reader(root_);
  auto subkeys = *reader.subkeys(Hive::LocalMachine, "Software\\Odd");
  auto names = *reader.value_names(Hive::LocalMachine, "Software\\Odd");
  // Both sides are sorted, because listing order has its own test and this one is about the names
  // alone.
  std::ranges::sort(subkeys);
  std::ranges::sort(names);
  auto want_keys = key_names;
  auto want_values = value_names;
  std::ranges::sort(want_keys);
  std::ranges::sort(want_values);
  EXPECT_EQ(subkeys, want_keys);
  EXPECT_EQ(names, want_values);
  for (const auto& k : key_names) {
    EXPECT_EQ(reader.read_value(Hive::LocalMachine, "Software\\Odd\\" + k, "v")->as_string(), k);
  }
  for (const auto& v : value_names) {
    EXPECT_EQ(reader.read_value(Hive::LocalMachine, "Software\\Odd", v)->as_string(), v);
  }
  // Nothing escaped its key folder.
  for (const auto& e : fs::directory_iterator(root_ / "HKLM" / "Software")) {
    EXPECT_EQ(e.path().filename(), "Odd");
  }
}

TEST_F(RegistryStoreTest, EnumerationListsEachKindSortedAndKeepsHivesAndViewsApart) {
  RegistryStore store(root_);
  const std::string root64(kUninstall);
  // The 32-bit view of the same key, so listings must keep it separate from the plain path.
  const std::string root32 = wow64_32_path(kUninstall);
  for (const char* name : {"gamma", "Alpha", "beta", "Beta2"}) {
    ASSERT_TRUE(store.create_key(Hive::LocalMachine, root64 + "\\" + name));
  }
  ASSERT_TRUE(store.create_key(Hive::LocalMachine, root32 + "\\Legacy"));
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, root64 + "\\Mine"));
  for (const char* name : {"Zed", "", "alpha"}) {
    ASSERT_TRUE(store.write_value(Hive::LocalMachine, root64, name, RegistryValue::dword(1)));
  }

  // Subkeys sort without regard to letter case: Alpha, beta, Beta2, gamma.
  EXPECT_EQ(*store.subkeys(Hive::LocalMachine, root64),
            (std::vector<std::string>{"Alpha", "beta", "Beta2", "gamma"}));
  // Value names sort the same way, and the empty default name comes first.
  EXPECT_EQ(*store.value_names(Hive::LocalMachine, root64),
            (std::vector<std::string>{"", "alpha", "Zed"}));
  EXPECT_EQ(*store.subkeys(Hive::LocalMachine, root32), std::vector<std::string>{"Legacy"});
  EXPECT_EQ(*store.subkeys(Hive::CurrentUser, root64), std::vector<std::string>{"Mine"});
  // The 32-bit view is an ordinary subkey on disk, listed beside the other folder.
  EXPECT_EQ(*store.subkeys(Hive::LocalMachine, "Software"),
            (std::vector<std::string>{"Microsoft", "WOW6432Node"}));
  // The empty path names the hive's root, so this lists the hive's top-level keys.
  EXPECT_EQ(*store.subkeys(Hive::CurrentUser, ""), std::vector<std::string>{"Software"});
  EXPECT_TRUE(store.value_names(Hive::CurrentUser, root64 + "\\Mine")->empty());
}

TEST_F(RegistryStoreTest, DeleteValueRemovesThatValueOnly) {
  RegistryStore store(root_);
  const std::string key(kRun);
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, key));
  ASSERT_TRUE(
      store.write_value(Hive::CurrentUser, key, "Velmora Manager", RegistryValue::string("x")));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "Other", RegistryValue::string("y")));

  // The name is matched regardless of case.
  ASSERT_TRUE(store.delete_value(Hive::CurrentUser, key, "VELMORA MANAGER"));
  EXPECT_EQ(*store.value_names(Hive::CurrentUser, key), std::vector<std::string>{"Other"});
  EXPECT_EQ(outcome(store.read_value(Hive::CurrentUser, key, "Velmora Manager")), "NotFound");
  // A second delete of the same value reports NotFound instead of succeeding quietly.
  EXPECT_EQ(outcome(store.delete_value(Hive::CurrentUser, key, "Velmora Manager")), "NotFound");
  // Deleting the last-but-one value leaves the key itself in place.
  EXPECT_TRUE(*store.key_exists(Hive::CurrentUser, key));
}

TEST_F(RegistryStoreTest, DeleteTreeRemovesTheKeyWithEverythingBelowIt) {
  RegistryStore store(root_);
  const std::string parent(kUninstall);
  const std::string halvex = parent + "\\Halvex";
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, halvex + "\\Deep\\Deeper"));
  ASSERT_TRUE(
      store.write_value(Hive::CurrentUser, halvex, "DisplayVersion", RegistryValue::string("1.0")));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, halvex + "\\Deep\\Deeper", "x",
                                RegistryValue::dword(1)));
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, parent + "\\Halvex2020"));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, parent, "Keep", RegistryValue::dword(1)));

  // The upper-case path still finds the key. The sibling "Halvex2020" shares its prefix but must
  // survive.
  ASSERT_TRUE(store.delete_tree(Hive::CurrentUser, parent + "\\HALVEX"));
  EXPECT_FALSE(*store.key_exists(Hive::CurrentUser, halvex));
  EXPECT_FALSE(*store.key_exists(Hive::CurrentUser, halvex + "\\Deep"));
  EXPECT_EQ(*store.subkeys(Hive::CurrentUser, parent), std::vector<std::string>{"Halvex2020"});
  EXPECT_EQ(*store.value_names(Hive::CurrentUser, parent), std::vector<std::string>{"Keep"});
  // No hidden remains either.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(key_dir("HKCU", parent)), fs::directory_iterator()), 2);

  EXPECT_EQ(outcome(store.delete_tree(Hive::CurrentUser, halvex)), "NotFound");
  // The empty path would be the whole hive and is refused as an argument error, not treated as
  // absent.
  EXPECT_EQ(outcome(store.delete_tree(Hive::CurrentUser, "")), "InvalidArgument");
  // A new key of the same name starts empty.
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, halvex));
  // The new key must not inherit values from the deleted one.
  EXPECT_TRUE(store.value_names(Hive::CurrentUser, halvex)->empty());
}

TEST_F(RegistryStoreTest, AbsenceIsNotFoundAndEveryOtherFailureIsNot) {
  {
    // No store folder at all: an empty registry.
    const RegistryStore empty(root_);
    EXPECT_EQ(outcome(empty.read_value(Hive::CurrentUser, kRun, "x")), "NotFound");
    // A missing store is an empty registry, so even a read at the hive root reports NotFound
    // instead of an I/O error.
    EXPECT_EQ(outcome(empty.read_value(Hive::CurrentUser, "", "x")), "NotFound");
    EXPECT_FALSE(*empty.key_exists(Hive::CurrentUser, kRun));
    // The hive root always exists, even with no folder on disk.
    EXPECT_TRUE(*empty.key_exists(Hive::CurrentUser, ""));
    EXPECT_TRUE(empty.subkeys(Hive::LocalMachine, "")->empty());
    // Reads must not create the store folder.
    EXPECT_FALSE(fs::exists(root_));  // reading created nothing
  }

  RegistryStore store(root_);
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, "Software\\Foo"));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, "Software\\Foo", "DisplayName",
                                RegistryValue::string("x")));
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  // 300 characters is over the length the store accepts for a name.
  const std::string long_name(300, 'n');
  // "key through a value" gives "ok" because key_exists succeeds; the check after the table shows
  // it answers false, so a value file is never taken for a key.
  const Case cases[] = {
      {"read, missing key", outcome(store.read_value(Hive::CurrentUser, "Software\\Bar", "x")),
       "NotFound"},
      {"read, missing value", outcome(store.read_value(Hive::CurrentUser, "Software\\Foo", "x")),
       "NotFound"},
      {"read, other hive",
       outcome(store.read_value(Hive::LocalMachine, "Software\\Foo", "DisplayName")), "NotFound"},
      {"key through a value",
       outcome(store.key_exists(Hive::CurrentUser, "Software\\Foo\\DisplayName")), "ok"},
      {"write, missing key",
       outcome(store.write_value(Hive::CurrentUser, "Software\\Bar", "x", RegistryValue::dword(1))),
       "NotFound"},
      {"delete, missing key", outcome(store.delete_value(Hive::CurrentUser, "Software\\Bar", "x")),
       "NotFound"},
      {"delete, missing value",
       outcome(store.delete_value(Hive::CurrentUser, "Software\\Foo", "x")), "NotFound"},
      {"delete tree, missing", outcome(store.delete_tree(Hive::CurrentUser, "Software\\Bar")),
       "NotFound"},
      {"subkeys, missing", outcome(store.subkeys(Hive::CurrentUser, "Software\\Bar")), "NotFound"},
      {"values, missing", outcome(store.value_names(Hive::CurrentUser, "Software\\Bar")),
       "NotFound"},
      {"empty name in path", outcome(store.read_value(Hive::CurrentUser, "Software\\\\Foo", "x")),
       "InvalidArgument"},
      {"leading separator", outcome(store.create_key(Hive::CurrentUser, "\\Software")),
       "InvalidArgument"},
      {"trailing separator", outcome(store.key_exists(Hive::CurrentUser, "Software\\")),
       "InvalidArgument"},
      {"NUL in a value name",
       outcome(store.write_value(Hive::CurrentUser, "Software\\Foo", std::string("a\0b", 3),
                                 RegistryValue::dword(1))),
       "InvalidArgument"},
      {"key name too long", outcome(store.create_key(Hive::CurrentUser, "Software\\" + long_name)),
       "InvalidArgument"},
      {"value name too long",
       outcome(store.write_value(Hive::CurrentUser, "Software\\Foo", long_name,
                                 RegistryValue::dword(1))),
       "InvalidArgument"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // A value's name never resolves as a key.
  EXPECT_FALSE(*store.key_exists(Hive::CurrentUser, "Software\\Foo\\DisplayName"));

  // A store folder that cannot be a folder: every call fails, and none says "not found".
  fs::remove_all(root_);
  spit(root_, "not a folder");
  // The same store object is reused, so none of the failures can come from building a new one.
  const Case broken[] = {
      {"read", outcome(store.read_value(Hive::CurrentUser, "Software\\Foo", "DisplayName")), "Io"},
      {"exists", outcome(store.key_exists(Hive::CurrentUser, "Software\\Foo")), "Io"},
      {"subkeys", outcome(store.subkeys(Hive::CurrentUser, "Software")), "Io"},
      {"write",
       outcome(store.write_value(Hive::CurrentUser, "Software\\Foo", "x", RegistryValue::dword(1))),
       "Io"},
      {"delete", outcome(store.delete_value(Hive::CurrentUser, "Software\\Foo", "DisplayName")),
       "Io"},
      {"delete tree", outcome(store.delete_tree(Hive::CurrentUser, "Software\\Foo")), "Io"},
      {"create", outcome(store.create_key(Hive::CurrentUser, "Software\\Foo")), "Io"},
  };
  for (const auto& c : broken) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(RegistryStoreTest, AnAccessErrorIsNotNothingToRemove) {
  RegistryStore store(root_);
  const std::string key(kRun);
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, key));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "Velmora Manager",
                                RegistryValue::string("\"x\" --autostart")));

  // Everything may be looked at, the Run key and its parent may not be changed, and the value
  // may not be read. As root the child drops to an unprivileged user, for whom root's modes bind.
  for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  // The temporary folder must be reachable by the unprivileged user the child may become.
  fs::permissions(tmp_, fs::perms(0755));
  const fs::path run_dir = key_dir("HKCU", key);
  // With no rights on the value file it cannot be read. Mode 0555 on the key folder and its parent
  // allows listing but not creating, renaming or removing.
  fs::permissions(run_dir / "@Velmora Manager", fs::perms::none);
  fs::permissions(run_dir, fs::perms(0555));
  fs::permissions(run_dir.parent_path(), fs::perms(0555));

  // The child reports through this pipe, so every outcome lands in one string that is compared at
  // once.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // Root ignores file modes, so the child drops its groups, then its group and user ids in that
    // order. Exit code 3 marks a failed drop.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(3);
    }
    // The child builds its own store after the drop, so every access happens under the new ids.
    RegistryStore child(root_);
    // Expected: every change is AccessDenied. Deleting a value that is not there is still
    // NotFound, existence still answers, and the listing still returns the one value.
    const std::string report = fmt::format(
        "read={} delete={} delete-missing={} write={} create={} tree={} exists={} names={}",
        outcome(child.read_value(Hive::CurrentUser, key, "Velmora Manager")),
        outcome(child.delete_value(Hive::CurrentUser, key, "Velmora Manager")),
        outcome(child.delete_value(Hive::CurrentUser, key, "Not There")),
        outcome(child.write_value(Hive::CurrentUser, key, "New", RegistryValue::dword(1))),
        outcome(child.create_key(Hive::CurrentUser, key + "\\Sub")),
        outcome(child.delete_tree(Hive::CurrentUser, key)),
        outcome(child.key_exists(Hive::CurrentUser, key)),
        child.value_names(Hive::CurrentUser, key).value_or(std::vector<std::string>{}).size());
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) report.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked before the report, so a failed privilege drop (exit 3) is not misread as wrong
  // outcomes.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(report,
            "read=AccessDenied delete=AccessDenied delete-missing=NotFound write=AccessDenied "
            "create=AccessDenied tree=AccessDenied exists=ok names=1");
  // The value is still there.
  EXPECT_TRUE(fs::exists(run_dir / "@Velmora Manager"));
}

TEST_F(RegistryStoreTest, DamagedValueFilesReadAsInvalidDataAndHarmNothingElse) {
  RegistryStore store(root_);
  const std::string key = "Software\\Damaged";
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, key));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "Good", RegistryValue::string("fine")));
  // Pseudo-random bytes from a fixed seed, so the "noise" case is the same on every run.
  std::string noise(512, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  noise[0] = 'q';
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past its type's largest value.
  const std::pair<const char*, std::string> damaged[] = {
      {"empty file", ""},
      {"tag only a line break", "\n"},
      {"unknown tag", "string\nx"},
      {"dword with letters", "dword\n12x\n"},
      {"dword too large", "dword\n4294967296\n"},
      {"negative dword", "dword\n-1\n"},
      {"dword without digits", "dword\n\n"},
      {"dword hex without digits", "dword\n0x\n"},
      {"qword too large", "qword\n18446744073709551616\n"},
      {"odd hex", "binary\nabc\n"},
      {"not hex", "binary\nzz\n"},
      {"sz not UTF-8", "sz\n\xFF\xFE"},
      {"sz with NUL", std::string("sz\na\0b", 6)},
      {"multi_sz line not UTF-8", "multi_sz\na\n\xC3\n"},
      {"raw without a number", "raw x\n00\n"},
      {"raw with a hex number", "raw 0x4\n00\n"},
      {"raw odd hex", "raw 4\n0\n"},
      {"noise", noise},
  };
  const fs::path dir = key_dir("HKCU", key);
  for (const auto& [what, content] : damaged) {
    // The same damaged file is replaced in each round, so each case is judged alone.
    spit(dir / "@Broken", content);
    // Read under a lower-case name. The message must carry the full path with that spelling, so a
    // user can tell which value is broken.
    const auto got = store.read_value(Hive::CurrentUser, key, "broken");
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(errc_name(got.error().code), "InvalidData") << what;
    EXPECT_NE(got.error().message.find("HKCU\\Software\\Damaged\\broken"), std::string::npos)
        << got.error().message;
  }
  // A damaged value is still listed and does not hide its neighbours.
  EXPECT_EQ(*store.value_names(Hive::CurrentUser, key),
            (std::vector<std::string>{"Broken", "Good"}));
  EXPECT_EQ(store.read_value(Hive::CurrentUser, key, "Good")->as_string(), "fine");
  // Writing the value again repairs it.
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "BROKEN", RegistryValue::dword(5)));
  EXPECT_EQ(store.read_value(Hive::CurrentUser, key, "Broken")->as_dword(), 5u);
}

TEST_F(RegistryStoreTest, AnUninstallEntryWrittenByTheFixtureScriptIsReadByTheProgram) {
  // The script finds the store exactly where the program does: through XDG_CONFIG_HOME.
  const std::string key = std::string(kUninstall) + "\\FooApp";
  // Each row is hive, key, name, type and data items. A multi_sz may have no data items, though a
  // plain sz must have one.
  const std::vector<std::vector<std::string>> writes{
      {"HKCU", key, "DisplayName", "sz", "Foo App"},
      {"HKCU", key, "DisplayVersion", "sz", "1.2.3"},
      {"HKCU", key, "InstallLocation", "sz", "\"C:\\Program Files\\Foo App\""},
      {"HKCU", key, "UninstallString", "sz", "\"C:\\Program Files\\Foo App\\unins000.exe\""},
      {"HKCU", key, "QuietUninstallString", "sz",
       "\"C:\\Program Files\\Foo App\\unins000.exe\" /SILENT"},
      {"HKCU", key, "EstimatedSize", "dword", "20480"},
      {"HKCU", key, "NoModify", "dword", "0x1"},
      {"HKCU", key, "InstallTime", "qword", "18446744073709551615"},
      {"HKCU", key, "Paths", "multi_sz", "a b", "C:\\c"},
      {"HKCU", key, "Empty", "multi_sz"},
      {"HKCU", key, "Icon", "expand_sz", "%ProgramFiles%\\Foo\\foo.ico"},
      {"HKCU", key, "Blob", "binary", "00 ff 10"},
      {"HKCU", key, "", "sz", "default"},
      {"HKLM", wow64_32_path(std::string(kUninstall) + "\\Legacy"), "DisplayName", "sz", "Old"},
      // Case of an existing key is reused; odd names are escaped as the program escapes them.
      {"HKCU", "SOFTWARE\\microsoft\\WINDOWS\\currentversion\\uninstall\\fooapp", "displayname",
       "sz", "Foo App 2"},
      {"HKCU", "Software\\Odd\\.dot\\@at\\a/b%", "50% off/now", "sz", "odd"},
  };
  for (const auto& w : writes) {
    std::vector<std::string> argv{"/bin/bash", script_path()};
    argv.insert(argv.end(), w.begin(), w.end());
    // The script finds its store under XDG_CONFIG_HOME, so pointing that at tmp_ puts it at root_.
    const auto r = run(argv, {{"XDG_CONFIG_HOME", tmp_.string()}});
    ASSERT_EQ(r.code, 0) << w[2] << ": " << r.err;
  }

  const RegistryStore store(root_);
  // A failed read is reported and replaced by an empty None value, so the comparison after it also
  // fails instead of the test crashing.
  auto read = [&](Hive hive, const std::string& k, const std::string& name) {
    auto v = store.read_value(hive, k, name);
    EXPECT_TRUE(v) << name << ": " << (v ? "" : v.error().message);
    return v.value_or(RegistryValue::raw(ValueType::None, {}));
  };
  // "Foo App 2" from the later, all-different-case write replaced the first value.
  EXPECT_EQ(read(Hive::CurrentUser, key, "DisplayName"), RegistryValue::string("Foo App 2"));
  EXPECT_EQ(read(Hive::CurrentUser, key, "DisplayVersion"), RegistryValue::string("1.2.3"));
  EXPECT_EQ(read(Hive::CurrentUser, key, "InstallLocation").as_string(),
            "\"C:\\Program Files\\Foo App\"");
  EXPECT_EQ(read(Hive::CurrentUser, key, "QuietUninstallString").as_string(),
            "\"C:\\Program Files\\Foo App\\unins000.exe\" /SILENT");
  EXPECT_EQ(read(Hive::CurrentUser, key, "EstimatedSize"), RegistryValue::dword(20480));
  EXPECT_EQ(read(Hive::CurrentUser, key, "NoModify"), RegistryValue::dword(1));
  EXPECT_EQ(read(Hive::CurrentUser, key, "InstallTime"),
            RegistryValue::qword(18446744073709551615u));
  EXPECT_EQ(read(Hive::CurrentUser, key, "Paths"), RegistryValue::multi_string({"a b", "C:\\c"}));
  EXPECT_EQ(read(Hive::CurrentUser, key, "Empty"), RegistryValue::multi_string({}));
  EXPECT_EQ(read(Hive::CurrentUser, key, "Icon"),
            RegistryValue::expand_string("%ProgramFiles%\\Foo\\foo.ico"));
  EXPECT_EQ(read(Hive::CurrentUser, key, "Blob"), RegistryValue::binary({0x00, 0xFF, 0x10}));
  EXPECT_EQ(read(Hive::CurrentUser, key, ""), RegistryValue::string("default"));
  // The 32-bit path spelled out in full equals what wow64_32_path produced for the write.
  EXPECT_EQ(read(Hive::LocalMachine,
                 "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Legacy",
                 "DisplayName"),
            RegistryValue::string("Old"));
  // The odd names round-trip through the script's escaping and match regardless of case.
  EXPECT_EQ(read(Hive::CurrentUser, "software\\odd\\.DOT\\@AT\\A/B%", "50% OFF/NOW"),
            RegistryValue::string("odd"));

  // The later write in other letter cases made no second key.
  EXPECT_EQ(*store.subkeys(Hive::CurrentUser, kUninstall), std::vector<std::string>{"FooApp"});
  // The empty default name sorts before all others.
  EXPECT_EQ(store.value_names(Hive::CurrentUser, key)->front(), "");
  EXPECT_EQ(*store.subkeys(Hive::CurrentUser, "Software\\Odd\\.dot"),
            std::vector<std::string>{"@at"});
}

TEST_F(RegistryStoreTest, TheFixtureScriptRefusesBadInputAndWritesNothing) {
  // Refused inputs: an unknown or lower-case hive or type, a missing datum, numbers over the
  // type's range or with letters, odd hex, a line break inside a multi_sz item, an empty key name,
  // and too few arguments.
  const std::pair<const char*, std::vector<std::string>> bad[] = {
      {"unknown hive", {"HKEY_CURRENT_USER", "Software\\A", "n", "sz", "x"}},
      {"lower-case hive", {"hkcu", "Software\\A", "n", "sz", "x"}},
      {"unknown type", {"HKCU", "Software\\A", "n", "string", "x"}},
      {"sz without data", {"HKCU", "Software\\A", "n", "sz"}},
      {"dword too large", {"HKCU", "Software\\A", "n", "dword", "4294967296"}},
      {"dword hex too large", {"HKCU", "Software\\A", "n", "dword", "0x100000000"}},
      {"dword with letters", {"HKCU", "Software\\A", "n", "dword", "12x"}},
      {"negative dword", {"HKCU", "Software\\A", "n", "dword", "-1"}},
      {"qword too large", {"HKCU", "Software\\A", "n", "qword", "18446744073709551616"}},
      {"odd hex", {"HKCU", "Software\\A", "n", "binary", "abc"}},
      {"line break in multi_sz", {"HKCU", "Software\\A", "n", "multi_sz", "a\nb"}},
      {"empty key name", {"HKCU", "Software\\\\A", "n", "sz", "x"}},
      {"too few arguments", {"HKCU", "Software\\A", "n"}},
  };
  for (const auto& [what, args] : bad) {
    const auto r = reg_write(args);
    // Exit code 2 together with the "reg-write:" prefix marks a refused argument, as opposed to
    // any other failure.
    EXPECT_EQ(r.code, 2) << what;
    EXPECT_NE(r.err.find("reg-write:"), std::string::npos) << what << ": " << r.err;
  }
  // No refused call may leave even the hive folder behind.
  EXPECT_FALSE(fs::exists(root_ / "HKCU"));

  // The limits themselves are accepted.
  EXPECT_EQ(reg_write({"HKCU", "Software\\A", "d", "dword", "4294967295"}).code, 0);
  // Leading zeros in hex do not count against the range; the value is 0xFFFFFFFF, exactly the
  // dword maximum.
  EXPECT_EQ(reg_write({"HKCU", "Software\\A", "h", "dword", "0x00000000FFFFFFFF"}).code, 0);
  const RegistryStore store(root_);
  EXPECT_EQ(store.read_value(Hive::CurrentUser, "Software\\A", "d")->as_dword(), 0xFFFFFFFFu);
  EXPECT_EQ(store.read_value(Hive::CurrentUser, "Software\\A", "h")->as_dword(), 0xFFFFFFFFu);
}

TEST_F(RegistryStoreTest, ConcurrentWritersInSeveralProcessesAndThreadsLoseNothing) {
  // Writers start together and each spells the keys its own way: a forked child through the
  // program's code, threads of this process (half of them sharing one store object), and bash
  // processes through the fixture script. Before each value a writer creates the value's key,
  // so every key is created by several writers at once; each value goes to its own name. The
  // scripts, much slower to start, race among themselves for keys of their own (16 and up).
  constexpr int kKeys = 16;
  // Six threads of this process besides the forked child and the scripts.
  constexpr int kThreads = 6;
  // Each writer writes 48 values, spread over 16 keys by i % 16, so every key is created by
  // several writers at once.
  constexpr int kPerWriter = 48;
  const std::vector<std::string> spellings{"Software\\Race\\Key", "software\\race\\key",
                                           "SOFTWARE\\race\\Key", "Software\\RACE\\kEY"};
  // Keys 0 to 15 for the child and the threads. The scripts use 16 to 31.
  auto key_of = [&](std::string_view spelling, int i) {
    return fmt::format("{}{}", spelling, i % kKeys);
  };
  // The start signal: every waiter blocks reading until all copies of the write end are closed and
  // read returns 0.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  auto wait_for_go = [&] {
    ::close(go[1]);
    char c;
    return ::read(go[0], &c, 1) == 0;
  };

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 4 means the read returned something other than end-of-file.
    if (!wait_for_go()) ::_exit(4);
    RegistryStore store(root_);
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string key = key_of("SOFTWARE\\RACE\\KEY", i);
      if (!store.create_key(Hive::CurrentUser, key) ||
          !store.write_value(Hive::CurrentUser, key, fmt::format("child-{}", i),
                             RegistryValue::string(fmt::format("c{}", i)))) {
        ::_exit(2);
      }
    }
    ::_exit(0);
  }
  constexpr int kScripts = 3;
  // Backslashes are doubled so that bash's double quotes leave one between the components.
  const std::vector<std::string> script_spellings{
      "SoftWare\\\\race\\\\KEY", "software\\\\Race\\\\KEY", "SOFTWARE\\\\RACE\\\\key"};
  std::vector<pid_t> shells;
  for (int s = 0; s < kScripts; ++s) {
    // The script blocks on `read` from fd 3 until the start signal, then writes dwords named
    // sh<s>-<i> into keys i % 16 + 16.
    const std::string script = fmt::format(
        "source '{}' && read -r -u 3 _; for ((i = 0; i < {}; i++)); do "
        "reg_write --root '{}' HKCU \"{}$((i % {} + {}))\" \"sh{}-$i\" dword \"$i\" || exit 1; "
        "done",
        script_path(), kPerWriter, root_.string(), script_spellings[s], kKeys, kKeys, s);
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    // The shell drops its write end and gets the read end as fd 3, where the script's read waits.
    if (shell == 0) {
      ::close(go[1]);
      ::dup2(go[0], 3);
      ::execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    shells.push_back(shell);
  }
  ::close(go[0]);

  RegistryStore shared(root_);
  std::vector<std::string> failures(kThreads);
  std::atomic<bool> start{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RegistryStore own(root_);
      // Even threads share one store object and odd ones use their own. The cast gives both
      // branches the type Registry&.
      Registry& reg = t % 2 == 0 ? static_cast<Registry&>(shared) : own;
      while (!start) std::this_thread::yield();
      // A thread stops at its first failure and keeps only that message, in its own slot, so no
      // slot is shared.
      for (int i = 0; i < kPerWriter && failures[t].empty(); ++i) {
        const std::string key = key_of(spellings[t % spellings.size()], i);
        auto r = reg.create_key(Hive::CurrentUser, key);
        if (r) {
          r = reg.write_value(Hive::CurrentUser, key, fmt::format("t{}-{}", t, i),
                              RegistryValue::qword(t * 1000 + i));
        }
        if (!r) failures[t] = r.error().message;
      }
    });
  }
  // Threads are released first, then closing the last write end releases the child and the
  // scripts.
  start = true;
  ::close(go[1]);  // starts the child and the scripts
  for (auto& th : threads) th.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  for (const pid_t shell : shells) {
    ::waitpid(shell, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "script status " << status;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  const RegistryStore store(root_);
  const auto race = "Software\\Race\\Key";
  std::size_t total = 0;
  for (int k = 0; k < 2 * kKeys; ++k) {
    total += store.value_names(Hive::CurrentUser, fmt::format("{}{}", race, k))->size();
  }
  // (1 + 3 + 6) × 48 = 480 values in keys 0 to 31; any lost write leaves the total short.
  EXPECT_EQ(total, static_cast<std::size_t>((1 + kScripts + kThreads) * kPerWriter));
  for (int i = 0; i < kPerWriter; ++i) {
    const std::string key = key_of(race, i);
    EXPECT_EQ(store.read_value(Hive::CurrentUser, key, fmt::format("child-{}", i))->as_string(),
              fmt::format("c{}", i));
    for (int s = 0; s < kScripts; ++s) {
      const std::string script_key = fmt::format("{}{}", race, i % kKeys + kKeys);
      EXPECT_EQ(
          store.read_value(Hive::CurrentUser, script_key, fmt::format("sh{}-{}", s, i))->as_dword(),
          static_cast<std::uint32_t>(i));
    }
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(store.read_value(Hive::CurrentUser, key, fmt::format("t{}-{}", t, i))->as_qword(),
                static_cast<std::uint64_t>(t * 1000 + i));
    }
  }
  // One folder per key, whichever spelling won, and no temporary files left behind.
  std::vector<fs::path> folders;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "HKCU")) {
    if (e.is_directory()) folders.push_back(e.path());
    // Names starting with ".tmp" would be temporary files the writers left behind.
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
  // Software, Race and 32 key folders make 34; a second spelling of any key would add more.
  EXPECT_EQ(folders.size(), static_cast<std::size_t>(2 + 2 * kKeys));
}

TEST_F(RegistryStoreTest, AReaderNeverSeesAHalfWrittenValue) {
  RegistryStore store(root_);
  const std::string key = "Software\\Busy";
  // A 200000-character string and 300000 binary bytes differ in type and size, so a partly
  // replaced file can match neither.
  const RegistryValue a = RegistryValue::string(std::string(200000, 'a'));
  const RegistryValue b = RegistryValue::binary(Bytes(300000, 0xBB));
  ASSERT_TRUE(store.create_key(Hive::CurrentUser, key));
  ASSERT_TRUE(store.write_value(Hive::CurrentUser, key, "V", a));
  std::atomic<bool> done{false};
  std::string writer_error;
  std::thread writer([&] {
    // Sixty writes alternating b, a, b…; the loop stops at the first error.
    for (int i = 0; i < 60 && writer_error.empty(); ++i) {
      if (auto r = store.write_value(Hive::CurrentUser, key, "V", i % 2 ? a : b); !r) {
        writer_error = r.error().message;
      }
    }
    done = true;
  });
  int reads = 0, bad = 0;
  std::string first_bad;
  // Keeps reading until the writer is done, and at least once, with a fresh reader each time.
  while (!done || reads == 0) {
    const RegistryStore reader(root_);
    auto got = reader.read_value(Hive::CurrentUser, key, "V");
    ++reads;
    // A failed read counts as bad too; only the first bad case is described, to keep the message
    // short.
    if (!got || (*got != a && *got != b)) {
      if (bad++ == 0) first_bad = got ? "a mixed value" : got.error().message;
    }
  }
  // writer_error is read only after join, so the writer thread alone writes it while it runs.
  writer.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_EQ(bad, 0) << "of " << reads << " reads; first: " << first_bad;
}

TEST(RegistryStoreRootTest, TheDefaultFolderFollowsXdgConfigHome) {
  // Saves both variables and restores or unsets them on scope exit, so later tests see the
  // original environment.
  struct SavedEnv {
    std::optional<std::string> xdg, home;
    SavedEnv() {
      if (const char* v = std::getenv("XDG_CONFIG_HOME")) xdg = v;
      if (const char* v = std::getenv("HOME")) home = v;
    }
    ~SavedEnv() {
      xdg ? ::setenv("XDG_CONFIG_HOME", xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
      home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
    }
  } saved;
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  EXPECT_EQ(RegistryStore::default_root(), fs::path("/srv/config/velmora-registry"));
  // A default-built store uses default_root.
  EXPECT_EQ(RegistryStore().root(), fs::path("/srv/config/velmora-registry"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored, as XDG says
  // A relative XDG_CONFIG_HOME is ignored, and the folder falls back to HOME's .config.
  EXPECT_EQ(RegistryStore::default_root(), fs::path("/home/someone/.config/velmora-registry"));
  ::unsetenv("XDG_CONFIG_HOME");
  // An unset XDG_CONFIG_HOME takes the same fallback.
  EXPECT_EQ(RegistryStore::default_root(), fs::path("/home/someone/.config/velmora-registry"));
}

}  // namespace
}  // namespace vm::platform
