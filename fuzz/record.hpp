#pragma once
// Reading one record type from text the way the program does (`json::read_text`). A refusal must
// carry an error text; anything thrown past the reading layer escapes and is a finding.
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "sandbox.hpp"

namespace vm::fuzz {

template <class T>
bool read_record(std::string_view text) {
  auto read = json::read_text<T>(text);
  if (!read && read.error().empty()) finding("a record refused without an error text");
  return read.has_value();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vm::fuzz
