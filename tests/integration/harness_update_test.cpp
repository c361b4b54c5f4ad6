// The manager's own update through `velmora-harness` against the fake shop: the feed, signed
// fixtures made by the `minisign` command with the test key pair of this build, the replacement
// of a temporary copy of the program and its restart, every signature refusal, updates that
// cannot start and leave the program as it was, the deadlines of the feed and the download, and
// the launch check that gives up after 8 s of a clock the test moves.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/base64.hpp"
#include "support/c_fixtures.hpp"
#include "support/shop_suite.hpp"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

const std::string kTestSecretKey = VELMORA_UPDATE_TEST_SECRET_KEY;

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Signs `bytes` with the `minisign` command; Base64 of the signature file, as the feed carries it.
std::string sign(const fs::path& dir, std::string_view bytes, std::string_view trusted,
                 const std::string& secret_key = kTestSecretKey, bool legacy = false) {
  const fs::path file = dir / "artifact";
  write_file(file, bytes);
  fs::remove(dir / "artifact.minisig");
  run("minisign -S -s '" + secret_key + "' -m '" + file.string() + "' -t '" + std::string(trusted) +
      "'" + (legacy ? " -l" : "") + " >/dev/null");
  return vm::base64_encode(read_file(dir / "artifact.minisig"));
}

// A new "program": a script that says it was started, with which arguments, and ends with 0.
std::string new_program(std::string_view version) {
  return "#!/bin/sh\n# velmora-manager " + std::string(version) +
         "\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/restarted-with\"\n"
         "echo '{\"restarted\":true}'\nexit 0\n";
}

// The ELF header of this test's own executable: what "this machine's kind" of program is.
Elf64_Ehdr own_elf_header() {
  Elf64_Ehdr eh{};
  std::ifstream in("/proc/self/exe", std::ios::binary);
  in.read(reinterpret_cast<char*>(&eh), sizeof eh);
  return eh;
}

// A small ELF program file for `machine`: the header and, when `loader` is given, the program
// header naming it as its loader. Nothing in it runs; it is what a start looks at first.
std::string elf_program(std::uint16_t machine, std::optional<std::string> loader) {
  Elf64_Ehdr eh = own_elf_header();
  eh.e_type = ET_DYN;
  eh.e_machine = machine;
  eh.e_entry = 0;
  eh.e_phoff = sizeof eh;
  eh.e_shoff = 0;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = loader ? 1 : 0;
  eh.e_shentsize = 0;
  eh.e_shnum = 0;
  eh.e_shstrndx = 0;
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  if (loader) {
    Elf64_Phdr ph{};
    ph.p_type = PT_INTERP;
    ph.p_offset = sizeof eh + sizeof ph;
    ph.p_filesz = ph.p_memsz = loader->size() + 1;
    out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
    out.append(*loader);
    out.push_back('\0');
  }
  return out;
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Whether the files `a` and `b` hold the same bytes, read piece by piece.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  std::vector<char> buf_a(1 << 20);
  std::vector<char> buf_b(1 << 20);
  while (in_a && in_b) {
    in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
    in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin())) {
      return false;
    }
  }
  return !in_a && !in_b;
}

// A script that starts its interpreter, which cannot itself start: it passes every look before
// the swap, and only the start of the new program fails.
std::string unstartable_script(const fs::path& dir) {
  const fs::path broken_interpreter = dir / "interpreters" / "broken-sh";
  write_file(broken_interpreter, "#!/nonexistent/velmora-sh\n");
  fs::permissions(broken_interpreter, fs::perms(0755));
  return "#!" + broken_interpreter.string() + "\necho '{\"restarted\":true}'\n";
}

const std::string kStartFailed =
    "could not start the updated Manager: No such file or directory; the previous program was "
    "put back";

bool restarted(const Json& l) {
  return l.contains("restarted");
}

class HarnessUpdateTest : public ShopSuite {
 protected:
  void SetUp() override {
    if (kTestSecretKey.empty()) GTEST_SKIP() << "this build carries no test update key";
    shop_->reset();
    shop_->clear_faults();
    install_dir_ = tmp_.path() / "program";
    fs::create_directories(install_dir_);
    exe_ = install_dir_ / "velmora-manager";
    write_file(exe_, "the running program");
    fs::permissions(exe_, fs::perms(0755));
  }

  // Serves a feed offering `version` whose artifact is `bytes`, signed as given (with its length
  // stated unless `content_length` is false); answers the artifact's path on the shop.
  std::string offer(std::string_view version, std::string_view bytes, const std::string& signature,
                    std::string_view notes = "Faster installs", bool content_length = true) {
    const auto info = shop_->register_download(
        "velmora-manager-update",
        {.bytes = std::string(bytes), .content_length = content_length, .require_bearer = false});
    Json doc = {{"version", version},
                {"notes", notes},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", info.url}, {"signature", signature}}}}}};
    feed_ = doc.dump();
    shop_->set_update_feed(feed_);
    return "/downloads/velmora-manager-update";
  }

  // Offers `bytes` as 0.2.42, correctly signed.
  std::string offer_signed(std::string_view bytes, bool content_length = true) {
    return offer("0.2.42", bytes, sign(tmp_.path(), bytes, "version:0.2.42"), "Faster installs",
                 content_length);
  }

  HarnessOptions options(std::vector<std::string> extra = {}) {
    HarnessOptions o = harness_options(UserFolders(tmp_.path() / "home"));
    o.harness_args.insert(o.harness_args.end(), {"--updater-exe", exe_.string()});
    o.harness_args.insert(o.harness_args.end(), extra.begin(), extra.end());
    return o;
  }

  TempDir tmp_;
  std::string feed_;  // the feed document last offered
  fs::path install_dir_;
  fs::path exe_;
};

// A shop that was asked for nothing names this build's version, as a real shop's feed does for
// the newest release, so a fresh start finds the manager up to date; a shop with no feed at all
// is an error that names both addresses.
TEST_F(HarnessUpdateTest, AShopsOwnFeedNamesThisVersionAndOnlyAMissingFeedIsAnError) {
  HarnessClient h(options());
  Json state = h.call_ok("update_check");
  EXPECT_EQ(state["status"], "up-to-date") << state.dump();
  EXPECT_EQ(state["message"], nullptr);

  shop_->set_update_feed(std::nullopt);
  state = h.call_ok("update_check");
  EXPECT_EQ(state["status"], "error");
  const std::string message = state["message"].get<std::string>();
  EXPECT_NE(message.find("/download/latest.json answered status 404"), std::string::npos)
      << message;
  EXPECT_NE(message.find("/shop-manager/latest.json answered status 404"), std::string::npos)
      << message;
}

TEST_F(HarnessUpdateTest, NothingNewerIsUpToDateAndANewerVersionIsOfferedWithItsNotes) {
  const std::string bytes = new_program("0.2.41");
  offer("0.2.41", bytes, sign(tmp_.path(), bytes, "version:0.2.41"));
  HarnessClient h(options());
  Json state = h.call_ok("update_check");
  EXPECT_EQ(state["status"], "up-to-date");
  EXPECT_EQ(state["version"], nullptr);
  EXPECT_TRUE(state["checked_at"].is_number_integer());

  // The first endpoint fails; the second one offers the update.
  const std::string newer = new_program("0.2.42");
  offer("0.2.42", newer, sign(tmp_.path(), newer, "version:0.2.42"));
  shop_->fail_next("/download/latest.json", 404);
  state = h.call_ok("update_check");
  EXPECT_EQ(state["status"], "available");
  EXPECT_EQ(state["version"], "0.2.42");
  EXPECT_EQ(state["notes"], "Faster installs");
  EXPECT_EQ(shop_->requests_to("/shop-manager/latest.json").size(), 1u);
  EXPECT_EQ(h.call_ok("update_state"), state);
  EXPECT_EQ(read_file(exe_), "the running program") << "a check installs nothing";
}

TEST_F(HarnessUpdateTest, InstallReplacesTheProgramAndStartsItAgainWithTheSameArguments) {
  const std::string bytes = new_program("0.2.42");
  offer("0.2.42", bytes, sign(tmp_.path(), bytes, "version:0.2.42"));
  HarnessOptions o = options();
  o.program_args = {"--first", "two words"};
  HarnessClient h(o);
  h.send("update_install");
  ASSERT_TRUE(h.wait_for_line([](const Json& l) { return l.contains("restarted"); }))
      << "the new program did not start: " << Json(h.lines()).dump() << h.stderr_text();
  EXPECT_EQ(h.close_input_and_wait(), 0);

  EXPECT_EQ(read_file(exe_), bytes);
  EXPECT_EQ(mode_of(exe_), 0755u);
  EXPECT_EQ(read_lines(install_dir_ / "restarted-with"),
            (std::vector<std::string>{"--first", "two words"}));
  std::vector<std::string> statuses;
  for (const Json& l : h.lines()) {
    if (l.contains("event") && l["event"] == "update-state") {
      statuses.push_back(l["payload"]["status"]);
    }
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "installing");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "downloading"), 1)
      << "a small download publishes no progress in between";
  // The program that ran stays beside the new one until that has started...
  EXPECT_EQ(
      names_in(install_dir_),
      (std::vector<std::string>{".velmora-manager.old", "restarted-with", "velmora-manager"}));
  EXPECT_EQ(read_file(install_dir_ / ".velmora-manager.old"), "the running program");

  // ...and the program's next start removes it, with a download a crash left behind.
  write_file(install_dir_ / (".velmora-manager.update-" + std::to_string(ended_process())),
             "half an update");
  HarnessClient next(options());
  EXPECT_EQ(next.call_ok("update_state")["status"], "idle");
  EXPECT_EQ(names_in(install_dir_),
            (std::vector<std::string>{"restarted-with", "velmora-manager"}));
  EXPECT_EQ(read_file(exe_), bytes);
}

TEST_F(HarnessUpdateTest, AnUpdateThatCannotStartLeavesTheProgramAsItWas) {
  const Elf64_Ehdr own = own_elf_header();
  const std::uint16_t other_machine = own.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;

  const std::string refused = "the update is not a program this machine can start: ";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"text", "velmora-manager 0.2.42, but not a program\n",
       refused + "it is neither an ELF program nor a script"},
      {"an ELF program for another machine", elf_program(other_machine, std::nullopt),
       refused + "it is an ELF program for another kind of machine"},
      {"an ELF program whose loader is missing",
       elf_program(own.e_machine, "/nonexistent/ld-velmora.so.2"),
       refused + "its program loader /nonexistent/ld-velmora.so.2 cannot be found (No such file or "
                 "directory)"},
      {"a script whose interpreter is missing", "#!/nonexistent/velmora-sh\nexit 0\n",
       refused + "its interpreter /nonexistent/velmora-sh cannot be found (No such file or "
                 "directory)"},
      {"a script whose interpreter cannot start", unstartable_script(tmp_.path()), kStartFailed},
  };
  HarnessOptions o = options();
  o.program_args = {R"({"restarted":true})"};
  HarnessClient h(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    offer_signed(c.bytes);
    const Json answer = h.call("update_install");
    ASSERT_FALSE(answer_ok(answer)) << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "io");
    EXPECT_EQ(answer["error"]["message"], c.message);
    const Json state = h.call_ok("update_state");
    EXPECT_EQ(state["status"], "error");
    EXPECT_EQ(state["message"], c.message);
    EXPECT_EQ(state["holding"], false);
    EXPECT_EQ(read_file(exe_), "the running program");
    EXPECT_EQ(mode_of(exe_), 0755u);
    EXPECT_EQ(names_in(install_dir_), std::vector<std::string>{"velmora-manager"});
  }
  EXPECT_FALSE(h.wait_for_line(restarted, std::chrono::milliseconds(0)));

  // A real program built here, whose shared library is missing or lacks the symbol version it
  // needs: the program loader's listing refuses it with the loader's own words.
  LoaderFixture fixture(tmp_.path() / "fixture");
  const std::string program = read_file(fixture.program());
  const std::string download =
      (install_dir_ / (".velmora-manager.update-" + std::to_string(h.pid()))).string();
  const std::vector<std::pair<std::function<void()>, std::string>> library_cases = {
      {[&] { fixture.remove_library(); },
       refused + "its program loader refused it: error while loading shared libraries: "
                 "libvelmora-probe.so.1: cannot open shared object file: No such file or "
                 "directory"},
      {[&] { fixture.use_older_library(); },
       refused + "its program loader refused it: " + fixture.library().string() +
           ": version `VELMORA_2' not found (required by " + download + ")"},
  };
  for (const auto& [change, message] : library_cases) {
    SCOPED_TRACE(message);
    change();
    offer_signed(program);
    const Json answer = h.call("update_install");
    ASSERT_FALSE(answer_ok(answer)) << answer.dump();
    EXPECT_EQ(answer["error"]["message"], message);
    const Json state = h.call_ok("update_state");
    EXPECT_EQ(state["status"], "error");
    EXPECT_EQ(state["message"], message);
    EXPECT_EQ(read_file(exe_), "the running program");
    EXPECT_EQ(names_in(install_dir_), std::vector<std::string>{"velmora-manager"});
  }

  // The program goes on, and with its library in place the same program installs and starts.
  fixture.restore_library();
  offer_signed(program);
  h.send("update_install");
  ASSERT_TRUE(h.wait_for_line(restarted)) << Json(h.lines()).dump() << h.stderr_text();
  EXPECT_EQ(read_file(exe_), program);
}

TEST_F(HarnessUpdateTest, AnUpdateWhoseFileIsReplacedAfterItsSignatureIsNotInstalled) {
  // What takes the update's place: a program of the same size that would start.
  const std::string update = new_program("0.2.42") + "# " + std::string(128 * 1024, '.') + "\n";
  std::string other = "#!/bin/sh\necho '{\"restarted\":true}'\n# ";
  other += std::string(update.size() - other.size() - 1, '-') + "\n";
  ASSERT_EQ(other.size(), update.size());

  HarnessClient h(options());
  const fs::path download = install_dir_ / (".velmora-manager.update-" + std::to_string(h.pid()));
  const auto expect_refused = [&](const Json& answer, const std::string& message) {
    ASSERT_FALSE(answer_ok(answer)) << answer.dump();
    EXPECT_EQ(answer["error"]["message"], message);
    EXPECT_EQ(h.call_ok("update_state")["status"], "error");
    EXPECT_EQ(read_file(exe_), "the running program");
    EXPECT_EQ(names_in(install_dir_), std::vector<std::string>{"velmora-manager"});
    EXPECT_FALSE(h.wait_for_line(restarted, std::chrono::milliseconds(0)));
  };

  // Replaced while it downloads, by a program or by a pipe that would hold a reader forever.
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a program");
    const std::string path = offer_signed(update);
    shop_->stall(path, {.after_bytes = 64 * 1024, .timeout = std::chrono::seconds(60)});
    const int id = h.send("update_install");
    ASSERT_TRUE(shop_->wait_for_request(path, std::chrono::seconds(30)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto arrived = [&] {
      std::error_code ec;
      const auto size = fs::file_size(download, ec);
      return !ec && size >= 64 * 1024;
    };
    while (!arrived() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(arrived()) << Json(names_in(install_dir_)).dump();
    const fs::path swap = install_dir_ / "swap";
    if (pipe) {
      ASSERT_EQ(::mkfifo(swap.c_str(), 0755), 0);
    } else {
      write_file(swap, other);
      fs::permissions(swap, fs::perms(0755));
    }
    fs::rename(swap, download);
    shop_->release_stalls();
    expect_refused(h.wait_for_answer(id, std::chrono::seconds(60)),
                   "could not read back the update written into " + install_dir_.string());
    shop_->clear_faults();
  }

  // Replaced after the program loader has looked at it (by a loader that swaps it as it lists).
  const fs::path other_file = tmp_.path() / "other";
  write_file(other_file, other);
  fs::permissions(other_file, fs::perms(0755));
  const fs::path loader = tmp_.path() / "loaders" / "ld-swap";
  write_file(loader, "#!/bin/sh\n[ \"$1\" = --list ] || exit 9\ncp '" + other_file.string() +
                         "' \"$2.swap\" && mv \"$2.swap\" \"$2\"\n");
  fs::permissions(loader, fs::perms(0755));
  const std::string elf = elf_program(own_elf_header().e_machine, loader.string());
  offer_signed(elf);
  expect_refused(h.call("update_install"),
                 "the downloaded update " + download.string() + " is no longer the file of " +
                     std::to_string(elf.size()) + " bytes that was verified");
}

TEST_F(HarnessUpdateTest, AfterAFailedStartTheProgramIsItsOwnFileAgainAndAnInstallStillWorks) {
  const std::string harness = VELMORA_HARNESS_PATH;
  for (const bool by_link : {false, true}) {
    SCOPED_TRACE(by_link ? "kept by a second link" : "names traded");
    // A copy of the harness is the program an install replaces: its own file.
    const fs::path dir = tmp_.path() / (by_link ? "by-link" : "traded");
    fs::create_directories(dir);
    const fs::path own = dir / "velmora-manager";
    fs::copy_file(harness, own);
    HarnessOptions o = harness_options(UserFolders(tmp_.path() / "home"));
    o.executable = own.string();
    o.harness_args.emplace_back("--updater-own-exe");
    if (by_link) o.harness_args.emplace_back("--update-swap-by-link");
    HarnessClient h(o);

    // Twice: a start that fails, then an install in the same process that works.
    offer_signed(unstartable_script(tmp_.path()));
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Json answer = h.call("update_install");
      ASSERT_FALSE(answer_ok(answer)) << answer.dump();
      EXPECT_EQ(answer["error"]["message"], kStartFailed);
      EXPECT_TRUE(same_bytes(own, harness));
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"velmora-manager"});
    }
    // With the names traded, the running program's file is its own name again, not a file
    // that is gone.
    if (!by_link) {
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(h.pid()) + "/exe"), own);
    }
    const std::string bytes = new_program("0.2.42");
    offer_signed(bytes);
    h.send("update_install");
    ASSERT_TRUE(h.wait_for_line(restarted)) << Json(h.lines()).dump() << h.stderr_text();
    EXPECT_EQ(h.close_input_and_wait(), 0);
    EXPECT_EQ(read_file(own), bytes);
  }
}

TEST_F(HarnessUpdateTest, TheInstanceKeepsItsGuardThroughAFailedStartAndAloneTidiesUp) {
  const fs::path instance = tmp_.path() / "instance";
  const auto with_guard = [&] { return options({"--instance-folder", instance.string()}); };
  HarnessClient running(with_guard());
  offer_signed(unstartable_script(tmp_.path()));
  const Json answer = running.call("update_install");
  ASSERT_FALSE(answer_ok(answer)) << answer.dump();
  EXPECT_EQ(answer["error"]["message"], kStartFailed);

  // What an earlier install could have left: the kept program and downloads of processes that
  // have ended, that still run (this test), and of another user.
  const std::string prefix = ".velmora-manager.update-";
  const std::string ended = prefix + std::to_string(ended_process());
  const std::string alive = prefix + std::to_string(::getpid());
  write_file(install_dir_ / ".velmora-manager.old", "the program before");
  write_file(install_dir_ / ended, "half an update");
  write_file(install_dir_ / alive, "an update on its way");
  std::vector<std::string> kept_always = {alive, "velmora-manager"};
  if (::geteuid() == 0) {
    const std::string others = prefix + std::to_string(ended_process());
    write_file(install_dir_ / others, "another user's update");
    ASSERT_EQ(::chown((install_dir_ / others).c_str(), 65534, 65534), 0);
    kept_always.push_back(others);
  }
  std::ranges::sort(kept_always);
  const std::vector<std::string> everything = names_in(install_dir_);

  // A second start hands over to the instance that is still running, and touches nothing.
  HarnessClient second(with_guard());
  EXPECT_EQ(second.close_input_and_wait(), 0);
  EXPECT_TRUE(running.wait_for_line(HarnessClient::window_action("show")))
      << Json(running.lines()).dump();
  EXPECT_EQ(names_in(install_dir_), everything);
  EXPECT_EQ(running.close_input_and_wait(), 0);

  // A start that cannot take the guard may run beside an instance whose install is under way.
  const fs::path unusable = tmp_.path() / "not-a-folder";
  write_file(unusable, "");
  HarnessClient unguarded(options({"--instance-folder", unusable.string()}));
  EXPECT_EQ(unguarded.call_ok("update_state")["status"], "idle");
  EXPECT_EQ(names_in(install_dir_), everything);
  EXPECT_EQ(unguarded.close_input_and_wait(), 0);

  // The next instance removes what processes that have ended left, and only that.
  HarnessClient next(with_guard());
  EXPECT_EQ(next.call_ok("update_state")["status"], "idle");
  EXPECT_EQ(names_in(install_dir_), kept_always);
  EXPECT_EQ(read_file(exe_), "the running program");
}

TEST_F(HarnessUpdateTest, ADownloadSlowerThanTheFloorRateButWithinItsSizesAllowanceInstalls) {
  // 256 KB at about 48 KB/s: over 5 s, past the 4 s limit, yet within 4 s plus the 4 s that its
  // size takes at the floor rate of 64 KB/s.
  const std::string bytes = new_program("0.2.42") + "# " + std::string(256 * 1024, '.') + "\n";
  for (const bool stated : {true, false}) {
    SCOPED_TRACE(stated ? "size stated" : "no size stated");
    const fs::path dir = tmp_.path() / (stated ? "stated" : "unstated");
    fs::create_directories(dir);
    exe_ = dir / "velmora-manager";
    write_file(exe_, "the running program");
    fs::permissions(exe_, fs::perms(0755));
    shop_->throttle(offer_signed(bytes, stated),
                    {.piece_bytes = 16 * 1024, .pause = std::chrono::milliseconds(330)});
    HarnessClient h(options({"--update-limit-ms", "4000"}));
    const auto started = std::chrono::steady_clock::now();
    h.send("update_install");
    ASSERT_TRUE(h.wait_for_line(restarted)) << Json(h.lines()).dump() << h.stderr_text();
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(read_file(exe_), bytes);
    shop_->clear_faults();
  }
}

TEST_F(HarnessUpdateTest, EverySignatureFaultIsRefusedAndNothingIsReplaced) {
  const std::string bytes = new_program("0.2.42");
  const fs::path other_key = tmp_.path() / "other";
  fs::create_directories(other_key);
  run("cd '" + other_key.string() + "' && minisign -G -W -p o.pub -s o.key >/dev/null");
  std::string flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x01;

  struct Case {
    const char* what;
    std::string served;
    std::string signature;
  };
  const Case cases[] = {
      {"a flipped byte", flipped, sign(tmp_.path(), bytes, "version:0.2.42")},
      {"another key", bytes,
       sign(tmp_.path(), bytes, "version:0.2.42", (other_key / "o.key").string())},
      {"bad Base64", bytes, "not*base64!"},
      {"an older signed build", bytes, sign(tmp_.path(), bytes, "version:0.2.40")},
      {"a comment naming another version", bytes,
       sign(tmp_.path(), bytes, "timestamp:1 version:0.2.43")},
      {"no version in the comment (legacy form)", bytes,
       sign(tmp_.path(), bytes, "file:velmora-manager", kTestSecretKey, true)},
  };
  HarnessClient h(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    offer("0.2.42", c.served, c.signature);
    const Json answer = h.call("update_install");
    ASSERT_FALSE(answer_ok(answer)) << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "io");
    EXPECT_EQ(answer["error"]["message"],
              "the update's signature did not verify, so it was not installed");
    const Json state = h.call_ok("update_state");
    EXPECT_EQ(state["status"], "error");
    EXPECT_EQ(state["holding"], false);
    EXPECT_EQ(read_file(exe_), "the running program");
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_), fs::directory_iterator()), 1);
  }

  // The legacy form itself verifies when the comment names the version.
  offer("0.2.42", bytes, sign(tmp_.path(), bytes, "version:0.2.42", kTestSecretKey, true));
  h.send("update_install");
  ASSERT_TRUE(h.wait_for_line([](const Json& l) { return l.contains("restarted"); }));
  EXPECT_EQ(read_file(exe_), bytes);
}

TEST_F(HarnessUpdateTest, AFolderThatCannotBeWrittenPointsToThePackageManager) {
  const std::string bytes = new_program("0.2.42");
  offer("0.2.42", bytes, sign(tmp_.path(), bytes, "version:0.2.42"));
  // Root writes through any mode bits; /sys refuses a new file even to root.
  if (::geteuid() == 0) {
    exe_ = "/sys/velmora-manager";
  } else {
    fs::permissions(install_dir_, fs::perms(0555));
  }
  HarnessClient h(options());
  const Json answer = h.call("update_install");
  if (::geteuid() != 0) fs::permissions(install_dir_, fs::perms(0755));
  ASSERT_FALSE(answer_ok(answer));
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("package manager"),
            std::string::npos)
      << answer.dump();
  if (::geteuid() != 0) {
    EXPECT_EQ(read_file(install_dir_ / "velmora-manager"), "the running program");
  }
  const Json state = h.call_ok("update_state");
  EXPECT_EQ(state["status"], "error");
  EXPECT_EQ(state["holding"], false);
}

TEST_F(HarnessUpdateTest, AFeedOrAnUpdateThatDripsEndsAtItsDeadline) {
  // With answers cut to 3 s, a body that comes one byte every 20 ms takes far longer.
  HarnessClient h(options({"--update-limit-ms", "3000"}));

  // The feed: a whole document, but padded to take 1,000 s. The second endpoint fails at once.
  const std::string program = new_program("0.2.42");
  offer_signed(program);
  shop_->set_update_feed(std::string(50'000, ' ') + feed_);
  shop_->throttle("/download/latest.json",
                  {.piece_bytes = 1, .pause = std::chrono::milliseconds(20)});
  shop_->fail_next("/shop-manager/latest.json", 500);
  const Json checked = h.call_ok("update_check");
  EXPECT_EQ(checked["status"], "error");
  EXPECT_EQ(
      checked["message"],
      "could not reach the update server: the update feed could not be read: " + shop_->origin() +
          "/download/latest.json timed out before the whole feed arrived; " + shop_->origin() +
          "/shop-manager/latest.json answered status 500");
  shop_->clear_faults();

  // The update, with its size stated and without: 20 KB at one byte every 20 ms.
  for (const bool stated : {true, false}) {
    SCOPED_TRACE(stated ? "size stated" : "no size stated");
    const std::string padded = program + "# " + std::string(20'000, '.') + "\n";
    shop_->throttle(offer_signed(padded, stated),
                    {.piece_bytes = 1, .pause = std::chrono::milliseconds(20)});
    const Json answer = h.call("update_install");
    ASSERT_FALSE(answer_ok(answer)) << answer.dump();
    EXPECT_EQ(answer["error"]["message"],
              "could not reach the update server: the update download timed out before the whole "
              "update arrived");
    EXPECT_EQ(h.call_ok("update_state")["status"], "error");
    EXPECT_EQ(read_file(exe_), "the running program");
    EXPECT_EQ(names_in(install_dir_), std::vector<std::string>{"velmora-manager"});
    shop_->clear_faults();
  }
}

TEST_F(HarnessUpdateTest, AFeedOverItsSizeCapIsSaidToBeTooLarge) {
  const std::string program = new_program("0.2.42");
  offer_signed(program);
  shop_->set_update_feed(feed_ + std::string(std::size_t{1} << 20, ' '));
  HarnessClient h(options());
  const Json checked = h.call_ok("update_check");
  EXPECT_EQ(checked["status"], "error");
  EXPECT_EQ(checked["message"],
            "the update feed could not be read: the answer of " + shop_->origin() +
                "/download/latest.json is too large for a feed (over 1048576 bytes); the answer "
                "of " +
                shop_->origin() +
                "/shop-manager/latest.json is too large for a feed (over "
                "1048576 bytes)");
}

TEST_F(HarnessUpdateTest, TheDownloadGoesIntoAFileBesideTheProgramThatAFailureRemoves) {
  // 256 KB signed over other bytes, held after its first 64 KB.
  std::string bytes = new_program("0.2.42") + "# " + std::string(256 * 1024, '.') + "\n";
  const std::string signature = sign(tmp_.path(), bytes + "other", "version:0.2.42");
  const std::string path = offer("0.2.42", bytes, signature);
  shop_->stall(path, {.after_bytes = 64 * 1024, .timeout = std::chrono::seconds(60)});
  HarnessClient h(options());
  const int id = h.send("update_install");

  // The part that has arrived is in a file beside the program, not only in memory.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<fs::path> part;
  while (!part && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(install_dir_)) {
      if (e.path().filename().string().starts_with(".velmora-manager.update-") &&
          fs::file_size(e.path()) >= 64 * 1024) {
        part = e.path();
      }
    }
    if (!part) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(part) << "no download beside the program: " << Json(names_in(install_dir_)).dump();
  EXPECT_EQ(read_file(*part), bytes.substr(0, 64 * 1024));

  shop_->release_stalls();
  const Json answer = h.wait_for_answer(id, std::chrono::seconds(60));
  ASSERT_FALSE(answer_ok(answer)) << answer.dump();
  EXPECT_EQ(answer["error"]["message"],
            "the update's signature did not verify, so it was not installed");
  EXPECT_EQ(names_in(install_dir_), std::vector<std::string>{"velmora-manager"});
  EXPECT_EQ(read_file(exe_), "the running program");
}

TEST_F(HarnessUpdateTest, ALaunchCheckStalledPast8SecondsOpensTheGateWithTheTimeoutState) {
  const std::string bytes = new_program("0.2.42");
  offer("0.2.42", bytes, sign(tmp_.path(), bytes, "version:0.2.42"));
  shop_->stall("/download/latest.json", {.timeout = std::chrono::seconds(60)});
  HarnessClient h(options({"--setup", "--manual-clock"}));
  ASSERT_TRUE(shop_->wait_for_request("/download/latest.json", std::chrono::seconds(30)));

  // While the launch step runs, a user's check answers the current state without a second one.
  const Json during = h.call_ok("update_check");
  EXPECT_EQ(during["status"], "checking");
  EXPECT_EQ(during["holding"], true);

  // 8 s of the program's clock pass (the launch step and the window watchdog wait on it).
  h.send_line(R"({"control":"clock","wait_sleepers":2,"advance_ms":8000})");
  auto opened = h.wait_for_line([](const Json& l) {
    return l.contains("event") && l["event"] == "update-state" && l["payload"]["holding"] == false;
  });
  ASSERT_TRUE(opened);
  const Json& s = (*opened)["payload"];
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["message"],
            "the update server did not answer in time; the Manager asks again when it next opens");
  EXPECT_EQ(s["checked_at"], nullptr);
  ASSERT_TRUE(shop_->wait_for_report(std::chrono::seconds(30), "start"));
  shop_->release_stalls();

  // Six hours later: a re-check that only publishes what it finds, then the "heartbeat".
  shop_->clear_faults();
  // Only once the start-up task sleeps its six hours: the window watchdog's and the keeper's
  // shorter sleeps may come first.
  h.send_line(
      R"({"control":"clock","wait_sleepers":1,"sleeping_at_least_ms":21600000,"advance_ms":21600000})");
  ASSERT_TRUE(shop_->wait_for_report(std::chrono::seconds(30), "heartbeat"));
  const Json after = h.call_ok("update_state");
  EXPECT_EQ(after["status"], "available");
  EXPECT_EQ(after["holding"], false);
  EXPECT_EQ(read_file(exe_), "the running program") << "the periodic check never installs";
  EXPECT_EQ(h.close_input_and_wait(), 0);
}

}  // namespace
}  // namespace vm::test
