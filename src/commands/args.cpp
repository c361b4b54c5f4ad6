/*
 * Reads typed values from a command's JSON arguments, throwing ArgsRefused with the channel's
 * refusal text when a key is missing or has the wrong type. Every accessor goes through find,
 * which treats a non-object argument value as having no keys. Required accessors refuse an absent
 * key, while optional ones treat an absent key and a null value alike as no value.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace vm {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Args::Args(std::string_view command, const json::Json& args) : command_(command), args_(args) {}

const json::Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void Args::missing(std::string_view key) const {
  // The reason repeats the command name, e.g. a missing slug for install_plan reads: invalid args
  // `slug` for command `install_plan`: command install_plan missing required key slug.
  throw ArgsRefused{invalid_args_text(
      key, command_, fmt::format("command {} missing required key {}", command_, key))};
}

void Args::wrong_type(std::string_view key, const json::Json& v, std::string_view expected) const {
  throw ArgsRefused{invalid_args_text(
      key, command_, fmt::format("invalid type: {}, expected {}", json::type_name(v), expected))};
}

std::string Args::text(std::string_view key) const {
  const json::Json* v = find(key);
  // missing never returns, so v is non-null from here on.
  if (v == nullptr) missing(key);
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const json::Json* v = find(key);
  // A wrong type is still refused even for an optional key; only absence or null count as no
  // value.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  const json::Json* v = find(key);
  if (v == nullptr) missing(key);
  if (!v->is_boolean()) wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

std::optional<bool> Args::opt_boolean(std::string_view key) const {
  const json::Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

}  // namespace vm
