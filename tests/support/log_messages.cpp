/*
 * Turns the log file into bare messages by stripping each line's leading number, and tells the
 * start-up task's messages apart by substring.
 */
#include "support/log_messages.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.hpp"

namespace vm::test {

std::vector<std::string> log_messages(const std::filesystem::path& log_file) {
  // regex_match must cover the whole line, so "12 saved" gives "saved", while "saved" or "12saved"
  // is reported.
  static const std::regex kLine("[0-9]+ (.*)");
  std::vector<std::string> out;
  for (const std::string& line : read_lines(log_file)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      out.push_back(m[1]);
    } else {
      ADD_FAILURE() << "odd log line: " << line;
    }
  }
  return out;
}

bool from_startup_task(std::string_view message) {
  return message.find("update check failed") != std::string_view::npos ||
         message.find("update: ") != std::string_view::npos ||
         message.find("report: start") != std::string_view::npos;
}

}  // namespace vm::test
