#pragma once
// Windows PowerShell 5.1: where it is, how outside text is put into its commands, the elevated
// start through Start-Process, and the runner that starts it.
//
// Outside text (a file name, a setup program's arguments) is never put into a PowerShell command
// when it can be avoided: the elevated start passes the program and its arguments through the
// child's environment and the script reads them as $env: values, so no name can end a quoted text
// or add a command. Where text must stand in a single-quoted literal, `powershell_escape` doubles
// every character PowerShell reads as a single quote.
//
// Linux has no PowerShell. `LinuxPowerShell` performs the same steps for the one form the
// program uses to run a script file ("-File PATH ARGS...", with -NoProfile, -NonInteractive and
// -ExecutionPolicy accepted and ignored): it starts PATH with /bin/sh and the arguments, so a
// script file used in tests is a POSIX shell script. It also performs the one inline script the
// program runs ("-Command" followed by a `shortcut_removal_script`): a /bin/sh child removes the
// launcher "<name>.desktop" (the Linux form of "<name>.lnk") from the menu folder
// ($XDG_DATA_HOME/applications) and from the Desktop folder, exiting with 1 at the first one it
// cannot remove. Any other form (another -Command script, -EncodedCommand) fails to start with
// "Windows PowerShell is not available on this system".
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/launcher.hpp"

namespace vm::platform {

// %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe, with "C:\Windows" when SystemRoot
// is not set. Whether the file exists is not tested.
std::filesystem::path powershell_exe_path();

// The text with each of ' and its typographic relatives U+2018, U+2019, U+201A and U+201B (which
// PowerShell also reads as single quotes) doubled, so that it can stand between single quotes.
std::string powershell_escape(std::string_view text);

// Environment variables of the elevated start.
inline constexpr std::string_view kElevateProgramVar = "VELMORA_ELEVATE_PROGRAM";
inline constexpr std::string_view kElevateArgumentsVar = "VELMORA_ELEVATE_ARGUMENTS";
inline constexpr std::string_view kElevateResultVar = "VELMORA_ELEVATE_RESULT";

// The script of the elevated start. It holds no outside text. Start-Process runs the program
// named by VELMORA_ELEVATE_PROGRAM with the argument text of VELMORA_ELEVATE_ARGUMENTS (when not
// empty) elevated, waits for it and exits with its code. A declined prompt exits with 1223. Any
// other failure of Start-Process writes its message to the file named by VELMORA_ELEVATE_RESULT
// and exits with 1, so it is told apart from a program that ended with 1.
extern const std::string_view kElevatedStartScript;

// One start of PowerShell: its arguments and the variables set for it.
struct PowerShellCall {
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  bool operator==(const PowerShellCall&) const = default;
};

// "-NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <kElevatedStartScript>", with the
// program, its raw argument text and the result file in the environment.
PowerShellCall elevated_start_call(const std::filesystem::path& program,
                                   std::string_view raw_arguments,
                                   const std::filesystem::path& result_file);

// One argument written for a Windows command line, so that `split_command_line` (and every
// Windows program) reads it back unchanged: as it is when it holds no blank, tab or double quote
// and is not empty; otherwise between double quotes, a double quote written as \" and the
// backslashes before a double quote or the closing quote doubled.
std::string quote_command_line_argument(std::string_view argument);

// "-NoProfile -NonInteractive -Command <script>", the script quoted as one argument.
std::string command_script_tail(std::string_view script);

// The script that removes the shortcut `link_file` (such as "Halvex.lnk") from the user's Programs
// folder and from the desktop, where there is one; it fails at the first one it cannot remove:
//   $ErrorActionPreference='Stop'; foreach($folder in @([Environment]::GetFolderPath('Programs'),
//   [Environment]::GetFolderPath('Desktop'))) { $link=Join-Path $folder '<link_file>';
//   if(Test-Path -LiteralPath $link) { Remove-Item -LiteralPath $link -Force } }
// (one line), the file name escaped as a single-quoted literal.
std::string shortcut_removal_script(std::string_view link_file);

class PowerShell {
 public:
  virtual ~PowerShell() = default;
  // Starts powershell.exe with this argument text as the tail of its command line.
  virtual std::expected<std::unique_ptr<ChildProcess>, StartError> start(
      std::string_view raw_arguments) = 0;
};

class LinuxPowerShell final : public PowerShell {
 public:
  explicit LinuxPowerShell(Launcher& launcher = system_launcher()) : launcher_(launcher) {}
  std::expected<std::unique_ptr<ChildProcess>, StartError> start(
      std::string_view raw_arguments) override;

 private:
  Launcher& launcher_;
};

// The system's runner.
PowerShell& system_powershell();

}  // namespace vm::platform
