// The retirement's Linux layer end to end: a real old-manager folder, registry emulation, launcher
// shortcuts and Run values in a temporary folder; inspection, removal, roll-back, and crashes
// (a forked child killed at each change point) followed by further runs.
#include "migration/retirement_linux.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "migration/legacy_values.hpp"
#include "platform/authenticode.hpp"
#include "platform/linux/registry_store.hpp"
#include "platform/processes.hpp"
#include "platform/shell_links.hpp"
#include "support/signed_programs.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;
namespace text = retirement_text;
using platform::Hive;
using platform::RegistryValue;

constexpr std::string_view kSubject = "CN=Velmora Software Ltd., O=Velmora Software Ltd., C=SE";

// A program file's "signature" is its first line: "signed <subject>" is a valid signature by that
// subject, whose common name is the value of a leading "CN=" part; anything else reads as not
// signed.
std::expected<platform::FileSignature, std::string> first_line_signature(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  const std::string line = bytes.substr(0, bytes.find('\n'));
  if (!line.starts_with("signed ")) {
    return platform::FileSignature{platform::SignatureStatus::NotSigned, {}, {}};
  }
  const std::string subject = line.substr(7);
  std::vector<std::string> names;
  if (subject.starts_with("CN=")) names.push_back(subject.substr(3, subject.find(", ") - 3));
  return platform::FileSignature{platform::SignatureStatus::Valid, subject, names};
}

// Everything the retirement may touch, as bytes.
struct Snapshot {
  std::optional<std::map<std::string, std::string>>
      folder;  // relative path -> bytes ("/" for dirs)
  std::optional<std::map<std::string, RegistryValue>> registration;
  std::map<std::string, std::string> links;  // path -> bytes, present ones only
  std::map<std::string, RegistryValue> run;
  bool operator==(const Snapshot&) const = default;
};

std::optional<std::map<std::string, std::string>> tree(const fs::path& dir) {
  if (!fs::exists(dir)) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? std::string("/") : test::read_file(e.path());
  }
  return out;
}

std::optional<std::map<std::string, RegistryValue>> key_values(platform::Registry& reg,
                                                               std::string_view key) {
  auto names = reg.value_names(Hive::CurrentUser, key);
  if (!names) return std::nullopt;
  std::map<std::string, RegistryValue> out;
  for (const auto& n : *names) out.emplace(n, reg.read_value(Hive::CurrentUser, key, n).value());
  return out;
}

class Retirement : public ::testing::Test {
 public:
  void SetUp() override {
    places_.local_app_data = dir_ / "local";
    places_.guarded_folders = {dir_ / "home", dir_ / "roaming", dir_ / "local"};
    places_.programs_folder = dir_ / "data" / "applications";
    places_.desktop_folder = dir_ / "home" / "Desktop";
    places_.link_name = platform::shell_link_file_name(kOldManagerApp);
    for (const fs::path& p :
         {places_.local_app_data, places_.programs_folder, places_.desktop_folder}) {
      fs::create_directories(p);
    }
  }

  fs::path root() const { return dir_ / "local" / "CorvaneManager"; }
  fs::path backup() const { return root().string() + ".migration-backup"; }
  fs::path record_path() const { return root().string() + ".migration-transaction.json"; }
  fs::path exe() const { return root() / "CorvaneManager.exe"; }
  fs::path programs_link() const { return places_.programs_folder / places_.link_name; }
  fs::path desktop_link() const { return places_.desktop_folder / places_.link_name; }

  void write_link(const fs::path& path, const fs::path& target) {
    platform::ShellLink link{"CorvaneManager", target, std::nullopt, "corvane-manager",
                             std::nullopt};
    ASSERT_TRUE(platform::write_shell_link(path, link).has_value());
  }

  // A complete old manager at `folder`.
  void install(const fs::path& folder) {
    test::write_file(folder / "CorvaneManager.exe", "signed " + std::string(kSubject) + "\nMZ...");
    test::write_file(folder / "settings.ini", "[ui]\ntray=1\n");
    test::write_file(folder / "lib" / "deep" / "engine.dll", std::string(3000, '\x7f'));
    fs::create_directories(folder / "empty");
    const std::string_view key = kLegacyUninstallKey;
    ASSERT_TRUE(reg_.create_key(Hive::CurrentUser, key));
    const auto put = [&](std::string_view name, const RegistryValue& v) {
      ASSERT_TRUE(reg_.write_value(Hive::CurrentUser, key, name, v));
    };
    put("DisplayName", RegistryValue::string("Velmora Manager"));
    put("Publisher", RegistryValue::string("Velmora"));
    put("InstallLocation", RegistryValue::string(folder.string()));
    put("DisplayVersion", RegistryValue::string("3.4.1"));
    put("UninstallString", RegistryValue::expand_string("\"%LOCALAPPDATA%\\x\\uninstall.exe\""));
    put("EstimatedSize", RegistryValue::dword(81234));
    put("Tags", RegistryValue::multi_string({"a", "b"}));
    put("Blob", RegistryValue::binary({0, 1, 254, 255}));
    put("PSLike", RegistryValue::qword(1ULL << 40));
    write_link(programs_link(), folder / "CorvaneManager.exe");
    write_link(desktop_link(), folder / "CorvaneManager.exe");
    ASSERT_TRUE(reg_.create_key(Hive::CurrentUser, kLegacyRunKey));
    ASSERT_TRUE(reg_.write_value(
        Hive::CurrentUser, kLegacyRunKey, "Corvane",
        RegistryValue::string("\"" + (folder / "CorvaneManager.exe").string() + "\" --tray")));
    ASSERT_TRUE(reg_.write_value(Hive::CurrentUser, kLegacyRunKey, "Other",
                                 RegistryValue::string("/usr/bin/other --quiet")));
  }

  Snapshot snapshot(const fs::path& folder) {
    Snapshot s;
    s.folder = tree(folder);
    s.registration = key_values(reg_, kLegacyUninstallKey);
    for (const fs::path& l : {programs_link(), desktop_link()}) {
      if (fs::exists(l)) s.links[l.string()] = test::read_file(l);
    }
    s.run = key_values(reg_, kLegacyRunKey).value_or(std::map<std::string, RegistryValue>{});
    return s;
  }

  static std::unique_ptr<platform::StaticProcessTable> no_processes() {
    return std::make_unique<platform::StaticProcessTable>(std::vector<platform::RunningProcess>{});
  }

  // Starts over with an empty temporary folder.
  void reset() {
    fs::remove_all(dir_.path());
    SetUp();
    processes_ = no_processes();
  }

  LinuxRetirement layer(LinuxRetirement::ChangeHook hook = {}) {
    return LinuxRetirement(reg_, *processes_, first_line_signature, places_, std::move(hook));
  }
  std::expected<std::string, std::string> run(bool removal, LinuxRetirement::ChangeHook hook = {}) {
    return layer(std::move(hook)).run(removal);
  }

  static std::expected<std::string, std::string> failed(std::string_view message) {
    return std::unexpected(std::string(message) + "\n");
  }

  // Fully retired: folder moved aside whole, with the receipt; registration, shortcuts and the old
  // manager's Run value gone; the other Run value kept.
  void expect_retired(const Snapshot& before) {
    const Snapshot now = snapshot(root());
    EXPECT_FALSE(now.folder.has_value());
    EXPECT_FALSE(now.registration.has_value());
    EXPECT_TRUE(now.links.empty());
    EXPECT_EQ(now.run.size(), 1u);
    EXPECT_TRUE(now.run.contains("Other"));
    auto moved = tree(backup()).value_or(std::map<std::string, std::string>{});
    const auto receipt = json::parse_strict(moved[std::string(kReceiptName)]);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ((*receipt)["complete"], true);
    EXPECT_EQ((*receipt)["original"], root().string());
    const auto copy = json::parse_strict(moved[std::string(kRegistrationCopyName)]);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ((*copy)["InstallLocation"],
              before.registration->at("InstallLocation").as_string().value());
    EXPECT_FALSE(copy->contains("PSLike"));
    moved.erase(std::string(kReceiptName));
    moved.erase(std::string(kRegistrationCopyName));
    EXPECT_EQ(moved, *before.folder);
  }

  std::string record_phase() {
    return json::parse_strict(test::read_file(record_path())).value()["phase"].get<std::string>();
  }

  test::TempDir dir_;
  platform::RegistryStore reg_{dir_ / "registry"};
  std::unique_ptr<platform::StaticProcessTable> processes_ = no_processes();
  RetirementPlaces places_;
};

TEST_F(Retirement, InspectsThenRetiresThenAnswersDoneAgain) {
  install(root());
  const Snapshot before = snapshot(root());

  EXPECT_EQ(run(false), "");
  EXPECT_EQ(snapshot(root()), before);
  EXPECT_FALSE(fs::exists(record_path()));

  EXPECT_EQ(run(true), "");
  expect_retired(before);
  EXPECT_EQ(record_phase(), "prepared");
  const auto record = json::parse_strict(test::read_file(record_path())).value();
  EXPECT_EQ(record["links"].size(), 2u);
  EXPECT_EQ(record["startup"].size(), 1u);
  EXPECT_EQ(record["startup"][0]["name"], "Corvane");
  EXPECT_EQ(record["registration"].size(), 9u);

  // Done already: both modes end with no output and change nothing.
  const Snapshot after = snapshot(root());
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(run(false), "");
  EXPECT_EQ(snapshot(root()), after);
}

TEST_F(Retirement, InspectionAndRemovalStopWithTheirMessagesBeforeAnyChange) {
  struct Case {
    std::string name;
    std::function<void(Retirement&)> arrange;
    std::expected<std::string, std::string> answer;
  };
  const auto set_value = [](Retirement& t, std::string_view key, std::string_view name,
                            const RegistryValue& v) {
    ASSERT_TRUE(t.reg_.write_value(Hive::CurrentUser, key, name, v));
  };
  const std::vector<Case> cases = {
      {"registration not recognised",
       [&](Retirement& t) {
         set_value(t, kLegacyUninstallKey, "Publisher", RegistryValue::string("velmora"));
       },
       failed(text::kRegistrationUnverified)},
      {"linked folder above",
       [&](Retirement& t) {
         fs::remove_all(t.root());
         t.install(t.dir_ / "real" / "CorvaneManager");
         fs::create_directory_symlink(t.dir_ / "real", t.dir_ / "linked");
         const fs::path linked = t.dir_ / "linked" / "CorvaneManager";
         set_value(t, kLegacyUninstallKey, "InstallLocation",
                   RegistryValue::string(linked.string()));
         t.write_link(t.programs_link(), linked / "CorvaneManager.exe");
         t.write_link(t.desktop_link(), linked / "CorvaneManager.exe");
       },
       failed(text::kLinkedFolder)},
      {"link inside",
       [](Retirement& t) { fs::create_symlink("/etc/hostname", t.root() / "lib" / "hosts"); },
       failed(text::kLinkedInside)},
      {"old manager running",
       [](Retirement& t) {
         t.processes_ = std::make_unique<platform::StaticProcessTable>(
             std::vector<platform::RunningProcess>{{42, "corvanemanager.exe"}});
       },
       failed(text::kManagerRunning)},
      {"shortcut pointing elsewhere",
       [](Retirement& t) {
         fs::remove(t.desktop_link());
         t.write_link(t.desktop_link(), "/usr/bin/other");
       },
       failed(text::kShortcutElsewhere)},
      {"a second installation",
       [&](Retirement& t) { t.install(t.dir_ / "second" / "CorvaneManager"); },
       failed(text::kSecondInstallation)},
      {"executable missing", [](Retirement& t) { fs::remove(t.exe()); },
       std::string(kLegacyExecutableMissing) + "\n"},
      {"stale registration, no folder", [](Retirement& t) { fs::remove_all(t.root()); },
       std::string(kLegacyExecutableMissing) + "\n"},
      {"not signed", [](Retirement& t) { test::write_file(t.exe(), "MZ"); },
       failed("The old Manager signature could not be verified (Windows status: NotSigned). The "
              "old Manager has been kept.")},
      {"foreign publisher",
       [](Retirement& t) { test::write_file(t.exe(), "signed CN=Someone Else, O=Velmora\nMZ"); },
       failed(text::kUnknownPublisher)},
      {"registration missing",
       [](Retirement& t) {
         ASSERT_TRUE(t.reg_.delete_tree(Hive::CurrentUser, kLegacyUninstallKey));
       },
       failed(text::kRegistrationMismatch)},
      {"not a dedicated folder",
       [&](Retirement& t) {
         set_value(t, kLegacyUninstallKey, "InstallLocation",
                   RegistryValue::string((t.dir_ / "local" / "Corvane").string()));
       },
       failed(text::kNotDedicated)},
      {"relative location",
       [&](Retirement& t) {
         set_value(t, kLegacyUninstallKey, "InstallLocation",
                   RegistryValue::string("local/CorvaneManager"));
       },
       failed(text::kLocationInvalid)},
      {"location on another host's share",
       [&](Retirement& t) {
         set_value(t, kLegacyUninstallKey, "InstallLocation",
                   RegistryValue::string("//server/share/CorvaneManager"));
       },
       failed(text::kLocationInvalid)},
      {"location holding a user folder",
       [&](Retirement& t) { t.places_.guarded_folders.push_back(t.root() / "Documents"); },
       failed(text::kIncludesUserFolder)},
  };
  for (const Case& c : cases) {
    for (bool removal : {false, true}) {
      SCOPED_TRACE(c.name + (removal ? " (removal)" : " (inspection)"));
      reset();
      install(root());
      c.arrange(*this);
      const Snapshot before = snapshot(root());
      EXPECT_EQ(run(removal), c.answer);
      EXPECT_EQ(snapshot(root()), before);
      EXPECT_FALSE(fs::exists(record_path()));
      EXPECT_FALSE(fs::exists(backup()));
    }
  }
}

TEST_F(Retirement, ReadsALocationWithATrailingSeparatorAsTheFolder) {
  install(root());
  ASSERT_TRUE(reg_.write_value(Hive::CurrentUser, kLegacyUninstallKey, "InstallLocation",
                               RegistryValue::string(root().string() + "//")));
  const Snapshot before = snapshot(root());
  EXPECT_EQ(run(true), "");
  expect_retired(before);
  EXPECT_EQ(json::parse_strict(test::read_file(record_path())).value()["original"],
            root().string());
}

TEST_F(Retirement, RefusesARecoveryRecordThatDoesNotMatch) {
  const auto record = [&](std::string original, std::string phase, json::Json links,
                          json::Json startup) {
    return json::Json{{"version", 1},   {"original", original},
                      {"phase", phase}, {"registration", json::Json::array()},
                      {"links", links}, {"startup", startup}};
  };
  const std::string other = (dir_ / "elsewhere" / "CorvaneManager").string();
  const auto no = json::Json::array();
  const std::string bad_exe = "/usr/bin/other";
  const struct {
    std::string name;
    std::string bytes;
    std::string_view message;
  } cases[] = {
      {"another folder", record(other, "prepared", no, no).dump(), text::kLocationChanged},
      {"unknown phase", record(root().string(), "done", no, no).dump(), text::kRecordInvalid},
      {"not JSON", "{\"version\": 1,", text::kRecordUnreadable},
      {"a foreign shortcut",
       record(root().string(), "prepared",
              json::Json::array({{{"path", "/tmp/evil.desktop"}, {"bytes", ""}}}), no)
           .dump(),
       text::kUnexpectedShortcut},
      {"a foreign startup program",
       record(root().string(), "prepared", no,
              json::Json::array({{{"name", "Corvane"}, {"kind", "String"}, {"value", bad_exe}}}))
           .dump(),
       text::kUnexpectedStartup},
  };
  install(root());
  const Snapshot before = snapshot(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(record_path(), c.bytes);
    EXPECT_EQ(run(true), failed(c.message));
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_EQ(test::read_file(record_path()), c.bytes);
  }
}

// The change points of one removal, in order.
const std::vector<std::string_view> kRemovalPoints = {
    change_point::kRecordSaved,         change_point::kMoved,
    change_point::kRegistrationCopied,  change_point::kShortcutRemoved,
    change_point::kShortcutRemoved,     change_point::kRunValueRemoved,
    change_point::kRegistrationRemoved, change_point::kReceiptWritten,
};

TEST_F(Retirement, RollsBackAFailureAfterTheMoveInTheSameRun) {
  install(root());
  const Snapshot before = snapshot(root());
  for (std::size_t fail_at = 2; fail_at + 1 < kRemovalPoints.size(); ++fail_at) {
    SCOPED_TRACE(fail_at);
    std::size_t calls = 0;
    const auto answer = run(true, [&](std::string_view) -> std::expected<void, std::string> {
      if (calls++ == fail_at) return std::unexpected(std::string("disk on fire"));
      return {};
    });
    EXPECT_EQ(answer, failed("disk on fire"));
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(record_phase(), "rolled-back");
  }
  // A rolled-back record is a fresh start; saving over it keeps it as ".previous".
  EXPECT_EQ(run(true), "");
  expect_retired(before);
  EXPECT_TRUE(fs::exists(record_path().string() + ".previous"));
}

// Runs one removal in a forked child that is killed (SIGKILL) at its `kill_at`-th change point.
// Answers whether the child was killed there (false: the run ended before that point).
bool removal_killed_at(std::size_t kill_at,
                       const std::function<LinuxRetirement(LinuxRetirement::ChangeHook)>& make) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::size_t calls = 0;
    LinuxRetirement layer = make([&](std::string_view) -> std::expected<void, std::string> {
      if (calls++ == kill_at) ::kill(::getpid(), SIGKILL);
      return {};
    });
    (void)layer.run(true);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(Retirement, EveryCrashEndsFullyInPlaceOrFullyRetired) {
  const auto make = [&](LinuxRetirement::ChangeHook hook) { return layer(std::move(hook)); };
  // The first crash at every point of the removal; the recovery run itself crashed at every one of
  // its points too (an index past its last point lets it finish).
  for (std::size_t first = 0; first < kRemovalPoints.size(); ++first) {
    for (std::size_t second = 0; second <= 5; ++second) {
      SCOPED_TRACE(testing::Message()
                   << "crash at " << kRemovalPoints[first] << ", recovery crash at " << second);
      reset();
      install(root());
      const Snapshot before = snapshot(root());

      ASSERT_TRUE(removal_killed_at(first, make));
      // A recovery that crashes is run again, until a run ends.
      (void)removal_killed_at(second, make);
      std::expected<std::string, std::string> answer = run(true);
      if (answer == failed(text::kInterruptedRecovered)) {
        EXPECT_EQ(snapshot(root()), before) << "a recovery must restore everything";
        answer = run(true);
      }
      EXPECT_EQ(answer, "");
      expect_retired(before);
      if (HasFailure()) return;
    }
  }
}

TEST_F(Retirement, AcceptsAnOldManagerSignedByTheMakerOnly) {
  const platform::LinuxAuthenticode authenticode{{test::signed_programs() / "ca.pem"}};
  const SignatureCheck real_signatures = [&](const fs::path& exe) {
    return authenticode.file_signature(exe);
  };
  const struct {
    std::string program;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"maker.exe", ""},
      {"earlier.exe", ""},
      {"lookalike.exe", failed(text::kUnknownPublisher)},
      {"foreign.exe", failed(text::kUnknownPublisher)},
      // The maker's "CN=" text inside a stranger's organisation or unit, or the maker's common
      // name beside a stranger's own.
      {"in-o.exe", failed(text::kUnknownPublisher)},
      {"in-ou.exe", failed(text::kUnknownPublisher)},
      {"in-rdn.exe", failed(text::kUnknownPublisher)},
      {"two-names.exe", failed(text::kUnknownPublisher)},
      {"untrusted.exe",
       failed("The old Manager signature could not be verified (Windows status: NotTrusted). The "
              "old Manager has been kept.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    reset();
    install(root());
    fs::copy_file(test::signed_programs() / c.program, exe(), fs::copy_options::overwrite_existing);
    const Snapshot before = snapshot(root());
    EXPECT_EQ(LinuxRetirement(reg_, *processes_, real_signatures, places_).run(true), c.answer);
    if (c.answer == "") {
      expect_retired(before);
    } else {
      EXPECT_EQ(snapshot(root()), before);
      EXPECT_FALSE(fs::exists(record_path()));
    }
  }
}

TEST_F(Retirement, RecoversAnInterruptedRetirementExactly) {
  install(root());
  const Snapshot before = snapshot(root());
  const auto make = [&](LinuxRetirement::ChangeHook hook) { return layer(std::move(hook)); };
  // Killed after the registration was removed: nothing of the old manager is left in place.
  ASSERT_TRUE(removal_killed_at(6, make));
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(snapshot(root()).registration.has_value());
  // Inspection recovers too, byte for byte, and says so.
  EXPECT_EQ(run(false), failed(text::kInterruptedRecovered));
  EXPECT_EQ(snapshot(root()), before);
  EXPECT_EQ(record_phase(), "rolled-back");
  EXPECT_EQ(run(false), "");
}

}  // namespace
}  // namespace vm
