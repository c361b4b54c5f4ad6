#pragma once
// The manager's own update state, published to the window as "update-state".
#include <cstdint>
#include <optional>
#include <string>

#include "lib/json_read.hpp"

namespace vm {

struct UpdateState {
  std::string status = "idle";
  std::string current;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;
  std::optional<std::int64_t> checked_at;
  bool holding = true;
  std::uint64_t seq = 0;

  bool operator==(const UpdateState&) const = default;
};

// The value at start: idle for the running version, holding the window until the launch step.
UpdateState initial_update_state();

// The compact JSON form: all ten keys, absent values as null.
json::Json update_state_json(const UpdateState& s);

}  // namespace vm
