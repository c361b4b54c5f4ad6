// The start-up's hooks against a recording window shell, the configuration thread, and the
// single-instance guard with real sockets in a temporary folder.
#include "lib/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "lib/app.hpp"
#include "platform/single_instance.hpp"
#include "support/event_shell.hpp"
#include "support/log_messages.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::platform::InstanceGuard;
using vm::platform::InstanceMessage;
using vm::platform::WindowEvent;

using Calls = std::vector<std::string>;

// Fixture for the start-up hooks. Members are built in declaration order: env_ reads tmp_'s path,
// and app_ takes references to state_, runtime_ and shell_, so all of those must come before it.
// Destruction runs in reverse, so app_ goes first and the temporary folder last.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    // The window starts hidden. The start-up task that setup_app spawns publishes the opened
    // start-up gate from another thread at its own time; these tests watch the window calls and
    // the hand-over event.
    shell_.visible = false;
    // Calls named "update-state" are not recorded. The start-up task can send them at any moment,
    // so leaving them out keeps the expected call lists fixed.
    shell_.leave_out_of_calls("update-state");
  }
  // Each test logs into the log file inside its own temporary folder, which is the file
  // log_messages reads back. TearDown closes the sink so nothing stays open on a folder about to
  // be removed.
  void SetUp() override { vm::log::sink().open(env_.folders().log_file()); }
  void TearDown() override { vm::log::sink().close(); }

  // The log's messages without their seconds, leaving out the start-up task's (setup_app starts
  // it, and it logs its update check whenever that ends).
  std::vector<std::string> log_messages() const {
    std::error_code ec;
    // No log file means nothing was logged, so the answer is empty. The error_code overload makes
    // a failing check count as a missing file instead of throwing.
    if (!fs::exists(env_.folders().log_file(), ec)) return {};
    auto out = vm::test::log_messages(env_.folders().log_file());
    // The start-up task runs on its own thread, so its lines may or may not be there yet when a
    // test reads the log. Dropping them keeps the expected lists the same on every run.
    std::erase_if(out, [](const std::string& m) { return vm::test::from_startup_task(m); });
    return out;
  }

  vm::test::TempDir tmp_;
  vm::test::ScopedUserEnv env_{tmp_.path()};
  vm::AppState state_;
  vm::test::EventShell shell_;
  vm::Runtime runtime_{2, 2};
  vm::App app_{state_, runtime_, vm::Platform{&shell_, nullptr}};
};

// A session with a token and an email set. The setup test below shows this is enough for setup_app
// to mark the first start done.
vm::Session signed_in() {
  vm::Session s;
  s.token = "token";
  s.email = "a@b.test";
  return s;
}

// Each row waits 10 ms, so a watchdog run ends quickly. The second number of each row is the
// seconds figure that the warnings report: 1, 3 and 8, as the watchdog tests expect.
constexpr vm::WatchdogRow kQuickSchedule[] = {{10ms, 1}, {10ms, 3}, {10ms, 8}};

// Only an argument exactly equal to "--autostart" counts, wherever it stands in the list. Other
// case, a different prefix, an "=" suffix, leading space and embedded text are all rejected.
TEST(AutostartFlag, CountsOnlyTheWholeArgumentInItsExactForm) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  const Case cases[] = {
      {{"prog", "--autostart"}, true},
      {{"prog", "--legacy-migration", "--autostart"}, true},
      {{"prog"}, false},
      {{"prog", "--autostart=1"}, false},
      {{"prog", "--AUTOSTART"}, false},
      {{"prog", "-autostart"}, false},
      {{"prog", " --autostart"}, false},
      {{"prog", "x --autostart"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vm::has_autostart_flag(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

// stays_hidden keeps the window hidden whatever is called. Setup first shows and focuses the
// window, then finds it hidden. It then hides, shows and focuses it once more and logs exactly one
// warning.
TEST_F(RunTest, SetupWithAWindowThatStaysHiddenWarnsAndShowsItAgain) {
  shell_.stays_hidden = true;
  const std::vector<std::string> args{"prog"};
  vm::setup_app(app_, args);
  EXPECT_EQ(shell_.calls(), (Calls{"show", "focus", "hide", "show", "focus"}));
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"WARN  the window did not show at start; showing it again"}));
}

// When the visibility query fails, setup stops after the first show and focus, and logs nothing.
TEST_F(RunTest, SetupWhoseVisibilityQueryFailsDoesNothingMore) {
  shell_.query_fails = true;
  const std::vector<std::string> args{"prog"};
  vm::setup_app(app_, args);
  EXPECT_EQ(shell_.calls(), (Calls{"show", "focus"}));
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

// Without a window no shell call is made, yet a signed-in first start is still marked done, even
// with --autostart given.
TEST_F(RunTest, SetupWithoutAWindowStillMarksASignedInFirstStartDone) {
  shell_.window_exists = false;
  state_.current_session.update([](auto& s) { s = signed_in(); });
  // Precondition: the fresh settings in the temporary folder leave setup pending, so the false
  // result checked below comes from setup_app.
  ASSERT_TRUE(vm::setup_pending());
  const std::vector<std::string> args{"prog", "--autostart"};
  vm::setup_app(app_, args);
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_FALSE(vm::setup_pending());
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

// A signed-out start leaves setup pending and never writes the settings file.
TEST_F(RunTest, SetupLeavesASignedOutFirstStartPending) {
  const std::vector<std::string> args{"prog"};
  vm::setup_app(app_, args);
  EXPECT_TRUE(vm::setup_pending());
  EXPECT_FALSE(fs::exists(env_.folders().settings_file()));
}

// A directory created at the settings file's path makes the save fail. Setup then logs exactly one
// warning: a fixed prefix followed by the error text, which the test does not pin down.
TEST_F(RunTest, SetupWhoseSettingsCannotBeSavedWarns) {
  state_.current_session.update([](auto& s) { s = signed_in(); });
  // A folder where "settings.json" should be written makes the save fail.
  fs::create_directories(env_.folders().settings_file());
  const std::vector<std::string> args{"prog"};
  vm::setup_app(app_, args);
  const auto log = log_messages();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("WARN  settings: could not mark the first start's setup done: "))
      << log[0];
}

// With the window stuck hidden, each of the three schedule rows does hide, show and focus, and
// logs a warning carrying that row's seconds.
TEST_F(RunTest, WatchdogShowsAHiddenWindowAgainAtEachCheck) {
  shell_.stays_hidden = true;
  vm::window_watchdog(app_, kQuickSchedule);
  EXPECT_EQ(shell_.calls(),
            (Calls{"hide", "show", "focus", "hide", "show", "focus", "hide", "show", "focus"}));
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{
                "WARN  the window was still hidden 1 s after start; showing it again",
                "WARN  the window was still hidden 3 s after start; showing it again",
                "WARN  the window was still hidden 8 s after start; showing it again"}));
}

// Three runs that must all leave the window alone: the window is visible, the window is hidden in
// the tray, and the visibility query fails. hidden_in_tray is cleared for the third run so that
// only the failed query can stop it.
TEST_F(RunTest, WatchdogLeavesAloneAVisibleWindowOrOneHiddenInTheTray) {
  shell_.visible = true;
  vm::window_watchdog(app_, kQuickSchedule);
  shell_.visible = false;
  state_.hidden_in_tray = true;
  vm::window_watchdog(app_, kQuickSchedule);
  shell_.query_fails = true;
  state_.hidden_in_tray = false;
  vm::window_watchdog(app_, kQuickSchedule);
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

// The watchdog ends without any shell call both while an update is exiting and when no window
// exists.
TEST_F(RunTest, WatchdogEndsWhenAnUpdateIsExitingOrTheWindowIsGone) {
  state_.exiting_for_update = true;
  vm::window_watchdog(app_, kQuickSchedule);
  state_.exiting_for_update = false;
  shell_.window_exists = false;
  vm::window_watchdog(app_, kQuickSchedule);
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

// While an update is exiting, both show_main_window and reshow_main_window do nothing, and
// hidden_in_tray stays set. Once that flag is cleared, show_main_window shows, unminimizes and
// focuses the window, and clears hidden_in_tray.
TEST_F(RunTest, ShowMainWindowBringsItForwardUnlessAnUpdateIsExiting) {
  state_.hidden_in_tray = true;
  state_.exiting_for_update = true;
  vm::show_main_window(app_);
  vm::reshow_main_window(app_);
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_TRUE(state_.hidden_in_tray);

  state_.exiting_for_update = false;
  vm::show_main_window(app_);
  EXPECT_EQ(shell_.calls(), (Calls{"show", "unminimize", "focus"}));
  EXPECT_FALSE(state_.hidden_in_tray);
}

// A close request is refused only when the tray is on, no update is exiting and the event names
// "main". The refusal hides the window and marks it hidden in the tray. Every other case lets the
// close go on and makes no call.
TEST_F(RunTest, CloseRequestHidesIntoTheTrayOnlyWhenTheTrayIsOnAndNoUpdateExits) {
  struct Case {
    bool tray_on;
    bool exiting;
    std::string window;
    bool refused;
  };
  const Case cases[] = {
      {true, false, "main", true},
      {false, false, "main", false},
      {true, true, "main", false},
      {true, false, "other", false},
  };
  for (const Case& c : cases) {
    vm::AppState state;
    vm::test::EventShell shell;
    // Each case gets its own state, shell and App, so no flag or recorded call carries over
    // between cases; only runtime_ is shared.
    vm::App app(state, runtime_, vm::Platform{&shell, nullptr});
    state.tray_on = c.tray_on;
    state.exiting_for_update = c.exiting;
    // A true result means the close was refused.
    const bool refused = vm::on_window_event(app, WindowEvent{c.window});
    SCOPED_TRACE(::testing::Message()
                 << "tray " << c.tray_on << " exiting " << c.exiting << " " << c.window);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(state.hidden_in_tray.load(), c.refused);
    EXPECT_EQ(shell.calls(), c.refused ? Calls{"hide"} : Calls{});
  }
}

// A second start brings the window forward the same way show_main_window does, then emits
// "migration-handoff" to the page. It also clears hidden_in_tray.
TEST_F(RunTest, SecondStartShowsTheWindowAndTellsThePage) {
  state_.hidden_in_tray = true;
  vm::on_second_instance(app_, {"prog", "--autostart"}, "/somewhere");
  EXPECT_EQ(shell_.calls(), (Calls{"show", "unminimize", "focus", "emit migration-handoff"}));
  EXPECT_FALSE(state_.hidden_in_tray);
}

// The callable reads the stack size and name of the thread it runs on. The stack may exceed
// kContextThreadStack by rounding, but by less than one mebibyte. The 16-byte buffer matches the
// Linux limit on thread names, terminator included.
TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  auto built =
      vm::build_context_on_own_thread([&]() -> std::expected<vm::GeneratedContext, std::string> {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        return vm::create_generated_context("https://shop.test");
      });
  ASSERT_TRUE(built);
  // The updater endpoint is the base address given to create_generated_context with
  // "/download/latest.json" appended.
  EXPECT_EQ(built->updater.endpoints.front(), "https://shop.test/download/latest.json");
  EXPECT_GE(stack, vm::kContextThreadStack);
  EXPECT_LT(stack, vm::kContextThreadStack + 1024 * 1024);
  EXPECT_EQ(name, "gen-context");
}

// Both an unexpected result and a thrown exception come back as CreationFailed. The message is
// taken from the error value or from the exception's what() text.
TEST(ContextThread, AFailedCreationIsReportedAsSuch) {
  auto failed =
      vm::build_context_on_own_thread([]() -> std::expected<vm::GeneratedContext, std::string> {
        return std::unexpected("bad version");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, vm::ContextFailure::Kind::CreationFailed);
  EXPECT_EQ(failed.error().message, "bad version");

  auto thrown =
      vm::build_context_on_own_thread([]() -> std::expected<vm::GeneratedContext, std::string> {
        throw std::runtime_error("boom");
      });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, vm::ContextFailure::Kind::CreationFailed);
  EXPECT_EQ(thrown.error().message, "boom");
}

// ---- single-instance guard ----------------------------------------------------------------------

// Collects what the first instance is handed.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceMessage> messages;

  // The guard may call this from its own thread. The lock guards the vector against wait_for and
  // the test body, and every push wakes any waiter.
  InstanceGuard::Callback callback() {
    return [this](InstanceMessage m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
  // Returns true once at least count messages are in, or false when the timeout passes. The
  // predicate form also covers messages that arrived before the wait began.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return messages.size() >= count; });
  }
};

// Each test gets its own guard folder "run" inside a fresh temporary folder, and expects the
// guard's socket there as "test.app.sock".
class InstanceGuardTest : public ::testing::Test {
 protected:
  fs::path folder() const { return tmp_ / "run"; }
  fs::path socket_file() const { return folder() / "test.app.sock"; }

  // EXPECT records the error text but does not stop the test. The null result then lets the
  // caller's ASSERT_TRUE stop it.
  std::unique_ptr<InstanceGuard> acquire(const InstanceMessage& mine = {{"prog"}, "/"}) {
    auto guard = InstanceGuard::acquire(folder(), "test.app", mine);
    EXPECT_TRUE(guard) << guard.error();
    return guard ? std::move(*guard) : nullptr;
  }

  // Connects to the listening socket and sends raw bytes.
  void send_raw(std::string_view bytes) {
    // send may take only part of the bytes, so the loop resends the rest and gives up on an error.
    // MSG_NOSIGNAL keeps the test process alive if the guard closes the connection early, for
    // example after refusing an oversized length.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_file().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  // A 4-byte big-endian length, then the bytes.
  static std::string framed(std::string_view body) {
    // Each char keeps the low eight bits of its shift. For a 300-byte body, n is 0x0000012C and
    // the header bytes are 00 00 01 2C.
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + std::string(body);
  }

  vm::test::TempDir tmp_;
};

// The first acquire becomes First and leaves the folder with owner-only rights. The message handed
// over has an argument with a space, non-ASCII bytes and a folder with a space, and each must come
// through unchanged.
TEST_F(InstanceGuardTest, ASecondProcessHandsItsArgumentsAndFolderToTheFirst) {
  auto first = acquire();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role(), InstanceGuard::Role::First);
  EXPECT_EQ(vm::test::mode_of(folder()), 0700u);

  // The other start is a real process; it runs before the first listens, so its message waits
  // in the socket's queue as it does while the first instance is still starting.
  const InstanceMessage handed{{"prog", "--legacy-migration", "a b", "\xc3\xa9t\xc3\xa9"},
                               "/tmp/x y"};
  // The forked child holds a copy of the fixture. _exit ends it without running those destructors
  // or the test framework's exit handlers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto second = InstanceGuard::acquire(folder(), "test.app", handed);
    ::_exit(second && (*second)->role() == InstanceGuard::Role::HandedOver ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second start did not hand over";

  // The child's message has waited in the socket queue since before this listen; it must be
  // delivered now.
  Inbox inbox;
  first->listen(inbox.callback());
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0], handed);

  // Once the first has stopped, its socket is gone and the next start is the first again.
  first.reset();
  EXPECT_FALSE(fs::exists(socket_file()));
  auto next = acquire();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->role(), InstanceGuard::Role::First);
}

// Binding without listening and then closing leaves a socket file that refuses connections. The
// folder is first given owner-only rights, as the guard itself leaves it. The guard must then take
// over instead of handing its message to nobody.
TEST_F(InstanceGuardTest, AStaleSocketIsReplacedNotHandedTo) {
  // What a killed instance leaves: a bound socket file that nobody listens on.
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_file().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socket_file()));

  auto first = acquire();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role(), InstanceGuard::Role::First);
  Inbox inbox;
  first->listen(inbox.callback());

  // A second acquire in the same process must now hand over to the listener that replaced the
  // stale socket.
  auto second = acquire({{"prog", "again"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role(), InstanceGuard::Role::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0].args, (std::vector<std::string>{"prog", "again"}));
}

TEST_F(InstanceGuardTest, AGuardHeldThroughAnExecPassesToTheProgramThatStarts) {
  // A self-update keeps the guard while it starts the new program in the process's place, so a
  // start that fails leaves the guard where it was. One that succeeds must not leave the guard's
  // socket open in the new program: a later start would hand its arguments to nobody.
  int to_child[2];
  int from_child[2];
  // Both pipes are close-on-exec, but dup2 gives descriptors 0 and 1 without that flag. So the
  // started shell keeps only the pipe ends it needs, and the guard's socket must also close on
  // exec.
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = InstanceGuard::acquire(folder(), "test.app", {{"prog"}, "/"});
    if (!guard || (*guard)->role() != InstanceGuard::Role::First) ::_exit(1);
    (*guard)->listen([](InstanceMessage) {});
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execl("/bin/sh", "sh", "-c", "echo started; exec cat", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  char line[8] = {};
  // "started" plus the newline that echo adds is exactly 8 bytes, which one read must return.
  ASSERT_EQ(::read(from_child[0], line, sizeof line), 8) << "the new program did not start";
  EXPECT_EQ(std::string(line, 7), "started");

  // The new program runs; the next start finds only the socket file left behind and takes over.
  auto next = acquire({{"prog", "again"}, "/"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->role(), InstanceGuard::Role::First);

  ::close(to_child[1]);
  ::close(from_child[0]);
  // Closing the write end gives cat end of file. Because the shell replaced itself with cat, cat's
  // exit status 0 is the child's.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every bad message goes over its own connection before a proper hand-off. After all of them the
// guard must still be listening.
TEST_F(InstanceGuardTest, OversizedAndMalformedMessagesAreDroppedAndTheGuardGoesOn) {
  auto first = acquire();
  ASSERT_TRUE(first);
  Inbox inbox;
  first->listen(inbox.callback());

  // Over the cap: the length alone is refused, whatever follows.
  const std::size_t big = vm::platform::kMaxHandoffBytes + 1;
  const std::string body = R"({"args":["prog","x"],"cwd":"/"})";
  // The body is padded with spaces to exactly one byte over kMaxHandoffBytes, so the header states
  // a length over the cap.
  send_raw(framed(body + std::string(big - body.size(), ' ')));
  // Not JSON, the wrong shape, and a message cut short.
  for (std::string_view text :
       {"not json", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
    send_raw(framed(text));
  }
  // Ten bytes are the 4-byte header plus 6 body bytes, after which the connection closes.
  send_raw(vm::platform::encode_handoff({{"prog", "cut"}, "/"}).substr(0, 10));

  // A proper hand-off afterwards is the only one that arrives.
  auto second = acquire({{"prog", "ok"}, "/home"});
  ASSERT_TRUE(second);
  ASSERT_TRUE(inbox.wait_for(1));
  // After the first arrival, the pause gives any wrongly accepted earlier message time to show up
  // before the count is checked.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0], (InstanceMessage{{"prog", "ok"}, "/home"}));
}

// A folder of ours with full rights is narrowed to owner-only. A symbolic link to a folder, or a
// regular file, is refused outright.
TEST_F(InstanceGuardTest, RefusesAFolderThatIsNotPrivateToThisUser) {
  // A folder of ours with wider rights is narrowed.
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::all, fs::perm_options::replace);
  ASSERT_TRUE(acquire());
  EXPECT_EQ(vm::test::mode_of(folder()), 0700u);

  // A link to a folder, or a file, is not used.
  const fs::path real = tmp_ / "real";
  fs::create_directories(real);
  const fs::path link = tmp_ / "link";
  fs::create_directory_symlink(real, link);
  EXPECT_FALSE(InstanceGuard::acquire(link, "test.app", {{"prog"}, "/"}));
  vm::test::write_file(tmp_ / "file", "x");
  EXPECT_FALSE(InstanceGuard::acquire(tmp_ / "file", "test.app", {{"prog"}, "/"}));
}

TEST(HandoffMessage, RoundTripsAndReplacesBytesThatAreNotUtf8) {
  const InstanceMessage m{{"prog", "--migration-nonce", "ab\"\\\n"}, "/x"};
  const std::string framed = vm::platform::encode_handoff(m);
  ASSERT_GE(framed.size(), 4u);
  // Rebuilds the big-endian length. The unsigned char casts stop bytes of 0x80 and above from
  // being sign-extended; for example, bytes 00 00 01 2C give 300.
  const std::size_t n = (std::size_t{static_cast<unsigned char>(framed[0])} << 24) |
                        (std::size_t{static_cast<unsigned char>(framed[1])} << 16) |
                        (std::size_t{static_cast<unsigned char>(framed[2])} << 8) |
                        std::size_t{static_cast<unsigned char>(framed[3])};
  ASSERT_EQ(n, framed.size() - 4);
  // The body holds a quote, a backslash and a newline, and all of them must survive encoding and
  // decoding.
  auto back = vm::platform::decode_handoff(framed.substr(4));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  auto odd = vm::platform::decode_handoff(
      vm::platform::encode_handoff({{"prog", "caf\xe9"}, "/"}).substr(4));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->args[1], "caf\xef\xbf\xbd");
}

}  // namespace
