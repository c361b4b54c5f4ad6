// PowerShell's text rules (the same on every system) and the Linux stand-in for its runner (see
// platform/powershell.hpp).
#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "base/files.hpp"
#include "platform/environment.hpp"
#include "platform/powershell.hpp"
#include "platform/shell_links.hpp"

namespace vm::platform {
namespace fs = std::filesystem;

// The program, arguments and result path come from environment variables, so they are never quoted
// into the script text. A failure writes its message to the result file and exits 1. An exit code
// of 1223, found anywhere in the inner-exception chain, is passed through as is. Otherwise,
// because of Wait, the script exits with the started process's own exit code.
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
  // Falls back to C:\Windows when system_root gives nothing.
  const fs::path root(system_root().value_or("C:\\Windows"));
  return root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

// Escapes text for a single-quoted PowerShell literal. Each ASCII quote is doubled, and so is each
// three-byte UTF-8 form of U+2018 to U+201B. For example, "it's" becomes "it''s".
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

// Text with no space, tab or quote passes unquoted. Otherwise backslashes stay literal except
// before a quote, where they are doubled and one more is added. Trailing backslashes are doubled
// before the closing quote. For example, a\"b gives "a\\\"b", and an empty argument gives "".
std::string quote_command_line_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string command_script_tail(std::string_view script) {
  return "-NoProfile -NonInteractive -Command " + quote_command_line_argument(script);
}

namespace {

// Together with kShortcutScriptTail, the fixed frame around the escaped name. removed_shortcut_of
// recognises a script by this exact text.
constexpr std::string_view kShortcutScriptHead =
    "$ErrorActionPreference='Stop'; foreach($folder in "
    "@([Environment]::GetFolderPath('Programs'),[Environment]::GetFolderPath('Desktop'))) { "
    "$link=Join-Path $folder '";
constexpr std::string_view kShortcutScriptTail =
    "'; if(Test-Path -LiteralPath $link) { Remove-Item -LiteralPath $link -Force } }";

// The shortcut file a `shortcut_removal_script` names, when the text is exactly such a script.
std::optional<std::string> removed_shortcut_of(std::string_view script) {
  if (!script.starts_with(kShortcutScriptHead) || !script.ends_with(kShortcutScriptTail)) {
    return std::nullopt;
  }
  std::string_view literal =
      script.substr(kShortcutScriptHead.size(),
                    script.size() - kShortcutScriptHead.size() - kShortcutScriptTail.size());
  std::string name;
  // Undoes powershell_escape's quote doubling by skipping the second quote of each pair. For
  // example, the literal a''b gives the name a'b.
  for (std::size_t i = 0; i < literal.size(); ++i) {
    name.push_back(literal[i]);
    if (literal[i] == '\'') ++i;  // written doubled
  }
  // Rebuilding the script and comparing it rejects any literal the escaper could not have written,
  // such as a lone quote or an undoubled typographic quote.
  if (shortcut_removal_script(name) != script) return std::nullopt;
  return name;
}

// The Linux form of the shortcut removal: the launcher named after the shortcut's stem, removed
// from the menu folder and the Desktop folder by a shell child.
std::expected<std::unique_ptr<ChildProcess>, StartError> remove_shortcuts(
    Launcher& launcher, std::string_view link_file, const StartError& unavailable) {
  const fs::path link(link_file);
  // Only a bare "Name.lnk" is accepted. "dir/App.lnk", ".lnk" or a name without the .lnk extension
  // fall back to the unavailable error.
  if (link.extension() != ".lnk" || link.filename() != link || link.stem().empty()) {
    return std::unexpected(unavailable);
  }
  LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.no_window = true;
  const std::string launcher_file = shell_link_file_name(link.stem().string());
  const auto desktop = desktop_folder();
  // A child that exits 1 mirrors the PowerShell script failing when there is no Desktop folder.
  if (!desktop) {
    // GetFolderPath gives no folder, and Join-Path fails on it.
    spec.arguments = {"-c", "exit 1"};
    return launcher.start(spec);
  }
  // The paths follow "sh", which becomes $0, so they reach the loop as $@ and never as shell text.
  // The -L test also removes dangling symlinks. Absent files are skipped, and a failed rm fails
  // the child.
  spec.arguments = {
      "-c",
      "for link in \"$@\"; do "
      "if [ -e \"$link\" ] || [ -L \"$link\" ]; then rm -f -- \"$link\" || exit 1; fi; "
      "done",
      "sh", (xdg_data_folder() / "applications" / launcher_file).string(),
      (*desktop / launcher_file).string()};
  return launcher.start(spec);
}

}  // namespace

std::string shortcut_removal_script(std::string_view link_file) {
  return fmt::format("{}{}{}", kShortcutScriptHead, powershell_escape(link_file),
                     kShortcutScriptTail);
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
  // Walks the split arguments. Known switches and -ExecutionPolicy with its value are skipped.
  // -Command must be the last pair and is understood only when it holds a shortcut removal script.
  // -File runs its script path and the remaining arguments with /bin/sh. Anything else answers the
  // ENOENT unavailable error.
  const std::vector<std::string> args = split_command_line(raw_arguments);
  const StartError unavailable{ENOENT, "Windows PowerShell is not available on this system"};
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-NoProfile" || a == "-NonInteractive" || a == "-NoLogo") {
      ++i;
    } else if (a == "-ExecutionPolicy" && i + 1 < args.size()) {
      i += 2;
    } else if (a == "-Command" && i + 2 == args.size()) {
      const auto shortcut = removed_shortcut_of(args[i + 1]);
      if (!shortcut) return std::unexpected(unavailable);
      return remove_shortcuts(launcher_, *shortcut, unavailable);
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
  // A single function-local runner, built on the first call and shared by every caller.
  static LinuxPowerShell runner;
  return runner;
}

}  // namespace vm::platform
