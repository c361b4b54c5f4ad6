// PowerShell's text rules (the same on every system) and the Linux stand-in for its runner (see
// platform/powershell.hpp).
#include <fmt/format.h>

#include <cerrno>

#include "base/files.hpp"
#include "platform/environment.hpp"
#include "platform/powershell.hpp"

namespace vm::platform {
namespace fs = std::filesystem;

const std::string_view kElevatedStartScript =
    "$ErrorActionPreference = 'Stop'; "
    "$result = $env:VELMORA_ELEVATE_RESULT; "
    "if (-not (Test-Path -LiteralPath $env:VELMORA_ELEVATE_PROGRAM -PathType Leaf)) { "
    "[System.IO.File]::WriteAllText($result, 'the program file is not there'); exit 1 }; "
    "$start = @{ FilePath = $env:VELMORA_ELEVATE_PROGRAM; Verb = 'RunAs'; PassThru = $true; "
    "Wait = $true }; "
    "if ($env:VELMORA_ELEVATE_ARGUMENTS) { $start.ArgumentList = $env:VELMORA_ELEVATE_ARGUMENTS }; "
    "try { $p = Start-Process @start } catch { "
    "$e = $_.Exception; "
    "while ($null -ne $e) { "
    "if ($e -is [System.ComponentModel.Win32Exception] -and $e.NativeErrorCode -eq 1223) "
    "{ exit 1223 }; "
    "$e = $e.InnerException }; "
    "[System.IO.File]::WriteAllText($result, $_.Exception.Message); exit 1 }; "
    "if ($null -eq $p) { "
    "[System.IO.File]::WriteAllText($result, 'Start-Process started no process'); exit 1 }; "
    "exit $p.ExitCode";

fs::path powershell_exe_path() {
  const fs::path root(system_root().value_or("C:\\Windows"));
  return root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

std::string powershell_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      out.append(text.substr(i, 3));
      out.append(text.substr(i, 3));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

PowerShellCall elevated_start_call(const fs::path& program, std::string_view raw_arguments,
                                   const fs::path& result_file) {
  PowerShellCall call;
  call.arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                    "Bypass",     "-Command",        std::string(kElevatedStartScript)};
  call.environment = {{std::string(kElevateProgramVar), program.string()},
                      {std::string(kElevateArgumentsVar), std::string(raw_arguments)},
                      {std::string(kElevateResultVar), result_file.string()}};
  return call;
}

std::expected<std::unique_ptr<ChildProcess>, StartError> LinuxPowerShell::start(
    std::string_view raw_arguments) {
  const std::vector<std::string> args = split_command_line(raw_arguments);
  const StartError unavailable{ENOENT, "Windows PowerShell is not available on this system"};
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-NoProfile" || a == "-NonInteractive" || a == "-NoLogo") {
      ++i;
    } else if (a == "-ExecutionPolicy" && i + 1 < args.size()) {
      i += 2;
    } else if (a == "-File" && i + 1 < args.size()) {
      LaunchSpec spec;
      spec.program = "/bin/sh";
      spec.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      spec.no_window = true;
      return launcher_.start(spec);
    } else {
      return std::unexpected(unavailable);
    }
  }
  return std::unexpected(unavailable);
}

PowerShell& system_powershell() {
  static LinuxPowerShell runner;
  return runner;
}

}  // namespace vm::platform
