#pragma once
// The one way the migration runs PowerShell text of its own and reads the answer.
//
// The script text is never put on the command line: PowerShell starts with a fixed bootstrap that
// switches its console to UTF-8 without a byte-order mark, reads its whole standard input as one
// script and runs it. The text sent is the script inside a try/catch that ends PowerShell with
// exit code 1 and the failure's message (and a line break) on its error output.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

// The bootstrap given to "-Command".
inline constexpr std::string_view kPowerShellBootstrap =
    "[Console]::InputEncoding=[Text.UTF8Encoding]::new($false); "
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "& ([scriptblock]::Create([Console]::In.ReadToEnd()))";

inline constexpr std::string_view kMigrationInputUnavailable = "Migration input is unavailable";

// The text written to PowerShell's input for `script`.
std::string powershell_input_text(std::string_view script);

// "-NoProfile", "-NonInteractive", "-OutputFormat", "Text", "-Command", the bootstrap.
std::vector<std::string> powershell_script_arguments();

// Runs `script` with `program` (Windows PowerShell unless a test names another program), without
// PSModulePath in its environment, and waits for it without a time limit. Exit code 0 answers its
// standard output; any other code answers its error output as the error; both decoded as UTF-8
// with invalid sequences replaced and never trimmed. A failure to start, to write the input or to
// wait answers the system's error text.
std::expected<std::string, std::string> run_powershell_script(std::string_view script,
                                                              const std::filesystem::path& program);
std::expected<std::string, std::string> run_powershell_script(std::string_view script);

}  // namespace vm
