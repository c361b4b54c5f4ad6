#pragma once
// The manager's own update state, published to the window as "update-state".
//
// The record lives once in `AppState::self_update`. Every change goes through
// `change_update_state`: lock, change, raise `seq` by 1, copy, unlock, then send the copy. The
// event leaves after the unlock, so two events can reach the page out of order; `seq` orders them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/json_read.hpp"

namespace vm {
class App;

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

// The compact JSON form: all ten keys in order, absent values as null. Also the answer of the
// update commands.
json::Json update_state_json(const UpdateState& s);

// A copy of the record, taken under its mutex.
UpdateState copy_update_state(const Guarded<UpdateState>& self_update);

// Sends "update-state" with the record's JSON form to the window. A failure to send is ignored
// and not logged.
void emit_update_state(App& app, const UpdateState& s);

// The one way to change the record: under the mutex `change` sets the fields of its step and
// `seq` rises by exactly 1 (also when `change` leaves everything else as it was); the copy taken
// before the unlock is then sent with `emit_update_state` and answered. `change` must not wait,
// send a request or take another lock.
UpdateState change_update_state(App& app, const std::function<void(UpdateState&)>& change);

// The same, except that nothing is changed or sent once `abandoned` is set (it is read under the
// mutex, so a writer that sets it inside its own change is the last word). None when skipped.
std::optional<UpdateState> change_update_state_unless(
    App& app, const std::atomic<bool>* abandoned, const std::function<void(UpdateState&)>& change);

}  // namespace vm
