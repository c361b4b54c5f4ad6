#pragma once
// The failure of every command: a kind word the front end reacts to and a message for the user.
#include <expected>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace vm {

struct CommandError {
  std::string kind;  // "io", "invalid", "shop", "not-live", "signed-out", "network", "cancelled",
                     // "account", "migration"
  std::string message;

  bool operator==(const CommandError&) const = default;
};

CommandError command_error(std::string_view kind, std::string_view message);

// {"kind", "message"}, in that order.
json::Json serialize_command_error(const CommandError& e);

// What a command body answers: its JSON result, or its failure.
using CommandResult = std::expected<json::Json, CommandError>;

}  // namespace vm
