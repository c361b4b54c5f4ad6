/*
 * Builds CommandError values and turns them into a JSON object with kind and message members.
 */
#include "commands/command_error.hpp"

namespace vm {

CommandError command_error(std::string_view kind, std::string_view message) {
  return CommandError{std::string(kind), std::string(message)};
}

json::Json serialize_command_error(const CommandError& e) {
  json::Json j = json::Json::object();
  j["kind"] = e.kind;
  j["message"] = e.message;
  return j;
}

}  // namespace vm
