/*
 * Builds, serialises, copies and changes the shared update record. Both change functions apply the
 * caller's change and the `seq` increment in a single update of the guarded record. They emit only
 * the copy returned from that update, so each emitted state carries its own `seq`.
 */
#include "update/update_state.hpp"

#include "build_config.hpp"
#include "lib/app.hpp"

namespace vm {

UpdateState initial_update_state() {
  UpdateState s;
  s.current = build::kVersion;
  return s;
}

json::Json update_state_json(const UpdateState& s) {
  json::Json j = json::Json::object();
  j["status"] = s.status;
  j["current"] = s.current;
  j["version"] = json::or_null(s.version);
  j["notes"] = json::or_null(s.notes);
  j["received"] = s.received;
  j["total"] = json::or_null(s.total);
  j["message"] = json::or_null(s.message);
  j["checked_at"] = json::or_null(s.checked_at);
  j["holding"] = s.holding;
  j["seq"] = s.seq;
  return j;
}

UpdateState copy_update_state(const Guarded<UpdateState>& self_update) {
  return self_update.copy();
}

void emit_update_state(App& app, const UpdateState& s) {
  (void)app.shell().emit("update-state", update_state_json(s));
}

UpdateState change_update_state(App& app, const std::function<void(UpdateState&)>& change) {
  const UpdateState sent = app.state().self_update.update([&](UpdateState& s) {
    change(s);
    ++s.seq;
    return s;
  });
  emit_update_state(app, sent);
  return sent;
}

std::optional<UpdateState> change_update_state_unless(
    App& app, const std::atomic<bool>* abandoned, const std::function<void(UpdateState&)>& change) {
  const std::optional<UpdateState> sent =
      app.state().self_update.update([&](UpdateState& s) -> std::optional<UpdateState> {
        // The flag is read inside the guarded update, so a writer that sets it within its own
        // change is ordered against this test. A skipped change leaves `seq` as it was and emits
        // nothing.
        if (abandoned != nullptr && abandoned->load()) return std::nullopt;
        change(s);
        ++s.seq;
        return s;
      });
  if (sent) emit_update_state(app, *sent);
  return sent;
}

}  // namespace vm
