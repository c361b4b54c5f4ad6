#pragma once
// Reading a command's JSON arguments. A missing or ill-typed argument refuses the call with the
// command channel's plain text before any work is done.
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace vm {

// Thrown by `Args` and answered by the dispatcher as the channel's plain refusal text.
struct ArgsRefused {
  std::string text;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

class Args {
 public:
  Args(std::string_view command, const json::Json& args);

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;

 private:
  const json::Json* find(std::string_view key) const;
  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void wrong_type(std::string_view key, const json::Json& v,
                               std::string_view expected) const;

  std::string command_;
  const json::Json& args_;
};

}  // namespace vm
