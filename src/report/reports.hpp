#pragma once
// Sending usage reports to the shop, the report state the settings screen shows, and the two
// report commands' bodies.
//
// Reports are best-effort: one that cannot be sent is logged and kept as the last error, never
// retried, and reaches the user only through the settings screen. Nothing is gathered, sent,
// logged or changed while reporting is off ("reporting" false in "settings.json", read anew for
// every report).
//
// Who sends what: `spawn_report` is the way to send a report from a command or a finished
// operation; it starts `send_report` as a task of its own that nobody waits for:
//   - sign-in completed, sign-out: "heartbeat", no product;
//   - install core (`report_install_outcome`): "install", "update" or "failed" with the product;
//   - uninstall that removed the product: "remove" with ReportProduct{slug, none, none};
//   - reporting switched on: "heartbeat".
// Only the start-up task calls `send_report` directly and waits for it ("start", "heartbeat").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "commands/command_error.hpp"
#include "lib/app_state.hpp"
#include "report/report_payload.hpp"

namespace vm {
class App;
}

namespace vm::report {

inline constexpr std::string_view kReportLogTarget = "velmora_manager_lib::report";
inline constexpr std::string_view kReportPath = "/api/desktop/report";

// The shop's answer to a report: {"ok": boolean?}; other keys are ignored. Only whether it reads
// counts, not the value of `ok`.
struct ReportAck {
  bool ok = false;
  static ReportAck read(const json::Obj& o);
};

// The report state with the preview of what would be sent, as the report commands answer it.
struct ReportStateView {
  ReportState state;
  ReportPayload preview;
};
// {enabled, allowed, last_sent_at, last_event, last_error, preview}; a none as null.
void to_json(json::Json& j, const ReportStateView& view);

// Gathers and sends one report and records the outcome in `report` of the state. The bearer
// token is the one signed in when the send begins. Blocks the calling task until the shop has
// answered; never throws.
void send_report(App& app, std::string_view event, const std::optional<ReportProduct>& product);

// `send_report` as a task of its own; returns at once.
void spawn_report(App& app, std::string event, std::optional<ReportProduct> product = std::nullopt);

// The report state and a freshly gathered preview (event "preview"). When the gathering job
// fails, the preview is `fallback_preview_payload`.
ReportStateView report_preview(App& app);

// The command `report_state`.
ReportStateView report_state(App& app);

// The command `report_set_enabled`: saves "reporting", logs "reporting on|off", updates the state,
// sends a "heartbeat" when switched on, and answers the state with a preview. A failed save is
// kind "io" with the save's text, and then nothing else happens.
std::expected<ReportStateView, CommandError> report_set_enabled(App& app, bool on);

}  // namespace vm::report
