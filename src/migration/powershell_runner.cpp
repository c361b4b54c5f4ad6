/*
 * Runs migration scripts in PowerShell: the script is wrapped by powershell_input_text and fed on
 * standard input to the fixed bootstrap named in powershell_script_arguments, and
 * run_powershell_script maps the process result to output or error text.
 */
#include "migration/powershell_runner.hpp"

#include "base/utf8.hpp"
#include "platform/piped_run.hpp"
#include "platform/powershell.hpp"

namespace vm {

std::string powershell_input_text(std::string_view script) {
  std::string text = "$ProgressPreference='SilentlyContinue'; try {\n";
  text += script;
  // The catch writes the message to standard error and exits with 1, which run_powershell_script
  // then answers as the error.
  text += "\n} catch { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }";
  return text;
}

std::vector<std::string> powershell_script_arguments() {
  return {"-NoProfile", "-NonInteractive", "-OutputFormat",
          "Text",       "-Command",        std::string(kPowerShellBootstrap)};
}

std::expected<std::string, std::string> run_powershell_script(
    std::string_view script, const std::filesystem::path& program) {
  platform::PipedRunSpec spec;
  spec.program = program;
  spec.arguments = powershell_script_arguments();
  spec.removed_environment = {"PSModulePath"};
  spec.no_window = true;
  auto run = platform::run_with_input(spec, powershell_input_text(script));
  if (!run) {
    // Only an unavailable input gets the fixed migration text; any other failed step passes the
    // platform's text through.
    if (run.error().step == platform::PipedRunError::Step::InputUnavailable) {
      return std::unexpected(std::string(kMigrationInputUnavailable));
    }
    return std::unexpected(run.error().text);
  }
  // Exit code 0 answers standard output; any other code answers standard error, which the
  // wrapper's catch fills.
  if (run->exit_code == 0) return to_valid_utf8(run->out);
  return std::unexpected(to_valid_utf8(run->err));
}

std::expected<std::string, std::string> run_powershell_script(std::string_view script) {
  return run_powershell_script(script, platform::powershell_exe_path());
}

}  // namespace vm
