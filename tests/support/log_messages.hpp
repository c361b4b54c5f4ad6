#pragma once
// Reading the program's log back in tests.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vm::test {

// The log file's messages, each with its leading seconds checked (a line without them fails the
// test and is left out) and cut off. Throws when the file cannot be read.
std::vector<std::string> log_messages(const std::filesystem::path& log_file);

// Whether a message is one of the start-up task's: its update check and its "start" report run in
// the background and are logged whenever they end.
bool from_startup_task(std::string_view message);

}  // namespace vm::test
