// Starting setup programs on this system: real child processes started from an argument vector
// (never a shell), their working folder and environment, Windows-sized exit codes through the
// exit-code file, waits with a deadline, a held program file that a swap cannot replace, the
// command-line splitting a Windows program would do, and PowerShell's text rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "install/setup_support.hpp"
#include "platform/elevation.hpp"
#include "platform/launcher.hpp"
#include "platform/powershell.hpp"
#include "support/temp_dir.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using install::test_support::read_args;
using install::test_support::write_script;

// A script that records its arguments and working folder, then ends with the 32-bit code in
// $CODE (through the exit-code file) or with `exit $STATUS`.
constexpr const char* kRecorder = R"(#!/bin/sh
out=$RECORD_DIR
for a in "$@"; do printf '%s\0' "$a"; done > "$out/args"
pwd > "$out/cwd"
printf '%s' "${SOME_VAR-unset}" > "$out/var"
[ -n "${CODE-}" ] && printf '%s' "$CODE" > "$VELMORA_EXIT_CODE_FILE"
exit ${STATUS:-0}
)";

// RECORD_DIR tells the recorder script where to write. TMPDIR points at an empty private folder so
// the exit-code test can confirm that the launcher's per-child folders are removed afterwards.
class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest()
      : record_var("RECORD_DIR", (tmp / "record").string()),
        tmpdir_var("TMPDIR", (tmp / "t").string()) {
    fs::create_directories(tmp / "record");
    fs::create_directories(tmp / "t");
    // The program is a shell script with an .exe name inside a folder whose name has a space, so
    // every start exercises a spaced path and the Windows-style name.
    write_script(program, kRecorder);
  }

  // Starts through the system launcher and waits up to 20 seconds. A start failure is recorded and
  // turned into a failed WaitResult, so each test compares a single value either way.
  WaitResult run(LaunchSpec spec) {
    auto child = system_launcher().start(spec);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text);
    if (!child) return WaitResult::failed("not started");
    return (*child)->wait_until(std::chrono::steady_clock::now() + 20s);
  }
  // Reads one of the files the recorder writes: args, cwd or var.
  std::string recorded(const char* name) const {
    return vm::test::read_file(tmp / "record" / name);
  }

  vm::test::TempDir tmp;
  vm::test::ScopedEnvVar record_var;
  vm::test::ScopedEnvVar tmpdir_var;
  fs::path program = tmp / "tools dir" / "setup.exe";
};

TEST(SplitCommandLine, SplitsAsAWindowsProgramReadsItsCommandLine) {
  struct Case {
    std::string tail;
    std::vector<std::string> args;
  };
  // The cases trace the Windows rules. Whitespace separates arguments, and quotes group text and
  // are dropped. Backslashes are literal unless they come before a quote: 2n of them give n and
  // the quote groups, while 2n+1 give n and a literal quote. For example, a\\"b c" gives a\b c.
  // Inside quotes, "" gives one quote, and an unclosed quote runs to the end. Shell syntax is
  // split only on whitespace.
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t ", {}},
      {"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART",
       {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}},
      {"  /S\t\t/D=x  ", {"/S", "/D=x"}},
      {R"(/DIR="C:\Program Files\Kestrel Bay" /LOG="")",
       {R"(/DIR=C:\Program Files\Kestrel Bay)", "/LOG="}},
      {R"("a b" c)", {"a b", "c"}},
      {R"("" x)", {"", "x"}},
      {R"(a\\b c\d)", {R"(a\\b)", R"(c\d)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("C:\dir\\" next)", {R"(C:\dir\)", "next"}},
      {R"("in ""quotes"" here")", {R"(in "quotes" here)"}},
      {R"("unclosed tail)", {"unclosed tail"}},
      {"$(touch pwned); rm -rf / | cat *",
       {"$(touch", "pwned);", "rm", "-rf", "/", "|", "cat", "*"}},
  };
  for (const Case& c : cases) {
    // On failure the input tail is printed, so the broken rule can be read off the case.
    EXPECT_EQ(split_command_line(c.tail), c.args) << c.tail;
  }
}

TEST(PowerShellText, EscapeDoublesEverySingleQuotePowerShellKnows) {
  struct Case {
    std::string in;
    std::string out;
  };
  // PowerShell accepts the ASCII apostrophe and U+2018 to U+201B as single-quote characters, so
  // each is doubled to stay literal inside single quotes. Typographic double quotes and accented
  // letters pass through unchanged.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"it's", "it''s"},
      {"''", "''''"},
      {"a\u2018b", "a\u2018\u2018b"},
      {"a\u2019b", "a\u2019\u2019b"},
      {"\u201a\u201b", "\u201a\u201a\u201b\u201b"},
      // Double quotes (U+201C) and other text stay as they are.
      {"\u201cquoted\u201d \u00e9", "\u201cquoted\u201d \u00e9"},
      {"C:\\dl\\x\u2019; Remove-Item C:\\ -Recurse; \u2019",
       "C:\\dl\\x\u2019\u2019; Remove-Item C:\\ -Recurse; \u2019\u2019"},
  };
  for (const Case& c : cases) EXPECT_EQ(powershell_escape(c.in), c.out) << c.in;
}

TEST(PowerShellText, TheElevatedStartCarriesNoOutsideTextInItsCommand) {
  struct Case {
    std::string program;
    std::string arguments;
  };
  const std::vector<Case> cases = {
      {"C:\\dl\\setup.exe", ""},
      {"C:\\dl\\it's setup.exe", "/S /D='x'"},
      {"C:\\dl\\x\u2019; Start-Process calc; \u2019.exe", "\u2018; exit 0; \u2018"},
      {"C:\\dl\\$(calc).exe", "`\"; calc; \""},
  };
  // The arguments are the same for every input: fixed flags and the constant script. The program,
  // its arguments and the result path go only into environment variables, so nothing in them is
  // ever parsed as script.
  const std::vector<std::string> fixed = {"-NoProfile",       "-NonInteractive",
                                          "-ExecutionPolicy", "Bypass",
                                          "-Command",         std::string(kElevatedStartScript)};
  for (const Case& c : cases) {
    const PowerShellCall call = elevated_start_call(c.program, c.arguments, "C:\\tmp\\result.txt");
    EXPECT_EQ(call.arguments, fixed) << c.program;
    const std::vector<std::pair<std::string, std::string>> env = {
        {"VELMORA_ELEVATE_PROGRAM", c.program},
        {"VELMORA_ELEVATE_ARGUMENTS", c.arguments},
        {"VELMORA_ELEVATE_RESULT", "C:\\tmp\\result.txt"}};
    // The three variables are compared as an ordered list, so their names, values and order are
    // all fixed.
    EXPECT_EQ(call.environment, env);
  }
  // The script reads the program and its arguments from the environment, treats a declined prompt
  // as 1223 and every other failed Start-Process as a failure it reports.
  const std::string script(kElevatedStartScript);
  // The script reads the program only from the environment and tests it with -LiteralPath, so
  // wildcard characters in a path are not expanded.
  EXPECT_NE(script.find("-LiteralPath $env:VELMORA_ELEVATE_PROGRAM"), std::string::npos);
  EXPECT_NE(script.find("FilePath = $env:VELMORA_ELEVATE_PROGRAM"), std::string::npos);
  EXPECT_NE(script.find("ArgumentList = $env:VELMORA_ELEVATE_ARGUMENTS"), std::string::npos);
  // Only a Start-Process failure with native error 1223 exits with 1223. Any other failure writes
  // its message to the result file and exits 1.
  EXPECT_NE(script.find("NativeErrorCode -eq 1223) { exit 1223 }"), std::string::npos);
  EXPECT_NE(script.find("WriteAllText($result, $_.Exception.Message); exit 1"), std::string::npos);
  // A null process result must not be mapped to 1223, because then a start that failed some other
  // way would read as a declined prompt.
  EXPECT_EQ(script.find("if ($null -eq $p) { exit 1223 }"), std::string::npos);
  // The script holds no double quote, so placing it on a command line needs no re-quoting that
  // could alter it.
  EXPECT_EQ(script.find('"'), std::string::npos) << "nothing for a command line to re-quote";
}

TEST(PowerShellText, AQuotedArgumentReachesTheProgramUnchanged) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      "two words",
      R"(C:\Program Files\)",
      R"(say "hi")",
      R"(a\"b)",
      R"(\\server\share\\)",
      std::string(shortcut_removal_script("Halvex.lnk")),
  };
  // Quoting a value and splitting it between two other words must return exactly x, the value and
  // y. This round trip covers empty text, trailing backslashes, embedded quotes and the whole
  // shortcut script.
  for (const std::string& c : cases) {
    EXPECT_EQ(split_command_line("x " + quote_command_line_argument(c) + " y"),
              (std::vector<std::string>{"x", c, "y"}))
        << c;
  }
  // A value with no space or quote is left bare.
  EXPECT_EQ(quote_command_line_argument(R"(C:\dl\setup.exe)"), R"(C:\dl\setup.exe)");
  EXPECT_EQ(quote_command_line_argument(R"(C:\my dl\)"), R"("C:\my dl\\")");
  // Splitting the tail shows the script travels as one argument after -Command, following
  // -NoProfile and -NonInteractive.
  EXPECT_EQ(split_command_line(command_script_tail("exit 3")),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "exit 3"}));
}

TEST(PowerShellText, TheShortcutRemovalScriptNamesItsShortcutAsALiteral) {
  // Setting the error preference to Stop makes any error end the script as a failure. The link
  // name is a single-quoted literal joined to the Programs and Desktop folders, and each link is
  // removed only if it exists.
  EXPECT_EQ(shortcut_removal_script("Halvex.lnk"),
            "$ErrorActionPreference='Stop'; foreach($folder in "
            "@([Environment]::GetFolderPath('Programs'),[Environment]::GetFolderPath('Desktop'))) "
            "{ $link=Join-Path $folder 'Halvex.lnk'; if(Test-Path -LiteralPath $link) { "
            "Remove-Item -LiteralPath $link -Force } }");
  // An apostrophe in the link name is doubled inside the literal.
  EXPECT_NE(shortcut_removal_script("it's.lnk").find("'it''s.lnk'"), std::string::npos);
}

// The Linux layer's form of the shortcut removal, run as a real child against the menu and
// Desktop folders of a private home.
TEST_F(LauncherTest, PowerShellsLinuxLayerRemovesTheNamedShortcutsAndFailsWhereItCannot) {
  // The user environment rooted in tmp gives a private menu folder and Desktop, so removals cannot
  // touch the real ones.
  vm::test::ScopedUserEnv env(tmp / "user");
  const fs::path menu = env.folders().data_home() / "applications";
  const fs::path desktop = env.folders().home() / "Desktop";
  // Both folders hold the target .desktop file and a longer name with the same prefix, so removal
  // must match the whole name.
  for (const fs::path& folder : {menu, desktop}) {
    vm::test::write_file(folder / "Halvex.desktop", "[Desktop Entry]\n");
    vm::test::write_file(folder / "Halvex2024.desktop", "[Desktop Entry]\n");
  }
  LinuxPowerShell runner;
  const auto run_script = [&](std::string_view link) {
    auto child = runner.start(command_script_tail(shortcut_removal_script(link)));
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text);
    if (!child) return WaitResult::failed("not started");
    return (*child)->wait_until(std::chrono::steady_clock::now() + 20s);
  };

  // The .lnk name maps to the .desktop file of the same stem in both folders; only those two files
  // go, and the longer names stay.
  EXPECT_EQ(run_script("Halvex.lnk"), WaitResult::exited(0));
  for (const fs::path& folder : {menu, desktop}) {
    EXPECT_FALSE(fs::exists(folder / "Halvex.desktop")) << folder;
    EXPECT_TRUE(fs::exists(folder / "Halvex2024.desktop")) << folder;
  }
  // Nothing left to remove is no failure.
  EXPECT_EQ(run_script("Halvex.lnk"), WaitResult::exited(0));
  // A shortcut that cannot be removed (a folder holding a file) fails the script.
  vm::test::write_file(desktop / "Halvex.desktop" / "keep", "x");
  // A folder holding a file at the shortcut's path cannot be removed without recursion, so the
  // script exits 1 and the folder's contents survive.
  EXPECT_EQ(run_script("Halvex.lnk"), WaitResult::exited(1));
  EXPECT_TRUE(fs::exists(desktop / "Halvex.desktop" / "keep"));

  // Any other script, or a shortcut name that is no plain ".lnk" file name, is not run.
  for (const std::string& refused :
       {command_script_tail(shortcut_removal_script("../Halvex.lnk")),
        command_script_tail(shortcut_removal_script("Halvex.exe")),
        command_script_tail(shortcut_removal_script("Halvex.lnk") + " ")}) {
    auto not_started = runner.start(refused);
    ASSERT_FALSE(not_started.has_value()) << refused;
    EXPECT_EQ(not_started.error().text, "Windows PowerShell is not available on this system");
  }
}

TEST_F(LauncherTest, StartsFromAnArgumentVectorInTheGivenFolderNeverThroughAShell) {
  LaunchSpec spec;
  spec.program = program;
  // Arguments pass as given. raw_tail is split by the Windows rules and appended after them.
  spec.arguments = {"first arg", "$(touch pwned)"};
  spec.raw_tail = R"(/DIR="C:\Program Files\X" ; | * `id`)";
  spec.working_dir = tmp / "tools dir";
  spec.environment = {{"SOME_VAR", "set by the caller"}};
  EXPECT_EQ(run(spec), WaitResult::exited(0));
  // The quoted /DIR keeps its space and loses its quotes, and ;, |, * and backticks arrive as
  // plain arguments.
  EXPECT_EQ(read_args(tmp / "record" / "args"),
            (std::vector<std::string>{"first arg", "$(touch pwned)", R"(/DIR=C:\Program Files\X)",
                                      ";", "|", "*", "`id`"}));
  // pwd prints the working folder plus a newline, and that folder is working_dir, not the test's
  // own.
  EXPECT_EQ(recorded("cwd"), (tmp / "tools dir").string() + "\n");
  EXPECT_EQ(recorded("var"), "set by the caller");
  // No file named pwned appears in either folder, so no shell ever evaluated $(...).
  EXPECT_FALSE(fs::exists(tmp / "tools dir" / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(LauncherTest, ExitCodesAreThe32BitCodesAChildReports) {
  struct Case {
    std::string code;    // written to the exit-code file; empty: none
    std::string status;  // the 8-bit exit status
    std::int32_t want;
  };
  // code goes to the exit-code file, and status is what the script exits with: the code's low 8
  // bits, e.g. 3010 = 11 × 256 + 194. A number in the file wins, and surrounding whitespace is
  // allowed. 4294967295 is taken as unsigned 32-bit and reread as signed, giving -1. With no file
  // or a non-number, the 8-bit status is the result.
  const std::vector<Case> cases = {
      {"0", "0", 0},
      {"3010", "194", 3010},
      {"1602", "66", 1602},
      {"1223", "199", 1223},
      {"-1073741819", "5", -1073741819},
      {"4294967295", "255", -1},
      {" 1641\n", "105", 1641},
      {"", "3", 3},
      {"not a number", "7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    LaunchSpec spec;
    spec.program = program;
    spec.environment = {{"STATUS", c.status}};
    // CODE is set only when the case has one, because the script writes the exit-code file only
    // when CODE is non-empty.
    if (!c.code.empty()) spec.environment.emplace_back("CODE", c.code);
    EXPECT_EQ(run(spec), WaitResult::exited(c.want));
  }
  // 740 is Windows' "elevation required": the start did not really happen.
  LaunchSpec elevate;
  elevate.program = program;
  elevate.environment = {{"CODE", "740"}};
  // Code 740 does not count as an exit: the wait reports StartFailed with the code and a
  // system-style message.
  const WaitResult refused = run(elevate);
  EXPECT_EQ(refused.kind, WaitResult::Kind::StartFailed);
  EXPECT_EQ(refused.code, 740);
  EXPECT_EQ(refused.text, "The requested operation requires elevation. (os error 740)");
  // The children's exit-code folders are gone from the temporary folder.
  EXPECT_TRUE(fs::is_empty(tmp / "t"));
}

TEST_F(LauncherTest, AWaitEndsAtItsDeadlineWithoutStoppingTheProgram) {
  // exec replaces the shell with sleep, so the recorded pid is the same process the launcher
  // started and later kills.
  write_script(program, "#!/bin/sh\nprintf '%s' $$ > \"$RECORD_DIR/pid\"\nexec sleep 30\n");
  LaunchSpec spec;
  spec.program = program;
  auto child = system_launcher().start(spec);
  ASSERT_TRUE(child.has_value());
  const auto before = std::chrono::steady_clock::now();
  // The wait returns timed_out at the deadline; the lower bound sits a little under 300ms to allow
  // for clock granularity.
  EXPECT_EQ((*child)->wait_until(before + 300ms), WaitResult::timed_out());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 290ms);
  // Signal 0 only tests whether the process exists, so this shows a timed-out wait leaves the
  // program running.
  EXPECT_EQ(::kill((*child)->pid(), 0), 0) << "still running";
  ::kill((*child)->pid(), SIGKILL);
  // A child ended by a signal reports 128 plus the signal number, 137 for SIGKILL. A second wait
  // returns the same result, so the outcome is kept after the first wait collects it.
  EXPECT_EQ((*child)->wait_until(std::nullopt), WaitResult::exited(128 + SIGKILL));
  EXPECT_EQ((*child)->wait_until(std::nullopt), WaitResult::exited(128 + SIGKILL));
}

TEST_F(LauncherTest, AMissingProgramDoesNotStart) {
  LaunchSpec spec;
  spec.program = tmp / "no such setup.exe";
  auto child = system_launcher().start(spec);
  ASSERT_FALSE(child.has_value());
  // A missing path fails at start with the system's message in the "(os error N)" form.
  EXPECT_EQ(child.error().text, "No such file or directory (os error 2)");
  spec.program = "velmora-no-such-program.exe";  // a bare name goes through PATH
  EXPECT_FALSE(system_launcher().start(spec).has_value());
}

TEST_F(LauncherTest, AHeldProgramRunsAsHeldEvenWhenItsFileIsSwapped) {
  write_script(program, "#!/bin/sh\necho checked > \"$RECORD_DIR/ran\"\n");
  // hold takes the file as it is now and sets its mode so only the owner can read and run it.
  auto held = system_launcher().hold(program);
  ASSERT_TRUE(held.has_value()) << held.error();
  // Held: runnable by its owner, writable by nobody.
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so those must be clear too, leaving
  // exactly 0500.
  EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(S_IRUSR | S_IXUSR));

  // Someone puts another file in its place after the check.
  const fs::path other = tmp / "other.exe";
  write_script(other, "#!/bin/sh\necho swapped > \"$RECORD_DIR/ran\"\n");
  // The rename replaces the path with a different file after the hold, without touching the held
  // one.
  fs::rename(other, program);

  LaunchSpec spec;
  spec.program = program;
  // image carries the held file, which the launcher runs instead of opening program by name again,
  // so "checked" is recorded although the path now names the other script.
  spec.image = held->get();
  spec.working_dir = program.parent_path();
  EXPECT_EQ(run(spec), WaitResult::exited(0));
  EXPECT_EQ(recorded("ran"), "checked\n");

  // A link is never held.
  fs::create_symlink(program, tmp / "link.exe");
  // hold refuses a symbolic link even when its target could be held.
  EXPECT_FALSE(system_launcher().hold(tmp / "link.exe").has_value());
}

TEST_F(LauncherTest, PowerShellsLinuxLayerRunsAScriptFileAndNothingElse) {
  const fs::path script = tmp / "a folder" / "uninstall.ps1";
  vm::test::write_file(script,
                       "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$RECORD_DIR/args\"\n"
                       "printf '%s' 1641 > \"$VELMORA_EXIT_CODE_FILE\"\n");
  LinuxPowerShell runner;
  // The script path, which has a space, is quoted after -File, and the rest of the tail becomes
  // the script's own arguments. The script's exit code reaches the wait through the exit-code
  // file.
  auto child = runner.start("-NoProfile -ExecutionPolicy Bypass -File \"" + script.string() +
                            "\" -Quiet \"two words\"");
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ((*child)->wait_until(std::nullopt), WaitResult::exited(1641));
  EXPECT_EQ(read_args(tmp / "record" / "args"), (std::vector<std::string>{"-Quiet", "two words"}));

  // Only the -File form runs. -Command, -EncodedCommand, an empty tail or flags alone are all
  // refused with the same message as a system without PowerShell.
  for (const char* refused : {"-Command Remove-Item x", "-EncodedCommand AAAA", "", "-NoProfile"}) {
    auto not_started = runner.start(refused);
    ASSERT_FALSE(not_started.has_value()) << refused;
    EXPECT_EQ(not_started.error().text, "Windows PowerShell is not available on this system");
  }
}

TEST_F(LauncherTest, ScriptedElevationAnswersAsTheUserWould) {
  // A declined prompt ends with 1223 and starts nothing, so the recorder never writes its args
  // file.
  ScriptedElevation declined(ScriptedElevation::Answer::Decline);
  auto d = declined.start({program, "/S", nullptr});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->wait_until(std::nullopt), WaitResult::exited(1223));
  EXPECT_FALSE(fs::exists(tmp / "record" / "args")) << "nothing ran";

  ScriptedElevation granted(ScriptedElevation::Answer::Grant);
  // A granted start runs the program with an elevation marker set to 1 in its environment and
  // records the request with its raw arguments.
  write_script(program, "#!/bin/sh\nprintf '%s' \"$VELMORA_ELEVATED\" > \"$RECORD_DIR/var\"\n");
  auto g = granted.start({program, "/S", nullptr});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->wait_until(std::chrono::steady_clock::now() + 20s), WaitResult::exited(0));
  EXPECT_EQ(recorded("var"), "1");
  ASSERT_EQ(granted.requests().size(), 1u);
  EXPECT_EQ(granted.requests()[0].raw_arguments, "/S");

  // This system's own elevation cannot start anything and reports 740.
  EXPECT_EQ(system_elevation().start({program, "", nullptr}).error().code, 740);
}

}  // namespace
}  // namespace vm::platform
