/*
 * Sends usage reports and answers the two report commands. send_report checks the setting and the
 * shop client, fixes the bearer token and the feed-app list, gathers the payload in a blocking
 * job, posts it and records the outcome in the shared report state; spawn_report runs it as a task
 * nobody waits for. report_preview gathers the same contents with event "preview", falling back to
 * a default payload, and pairs them with a copy of the state.
 */
#include "report/reports.hpp"

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/unix_time.hpp"
#include "lib/app.hpp"
#include "report/report_context.hpp"
#include "shop/client/requests.hpp"

namespace vm::report {

ReportAck ReportAck::read(const json::Obj& o) {
  // A missing "ok" reads as false; send_report only checks that the answer read, never this value.
  return {o.opt<bool>("ok").value_or(false)};
}

void to_json(json::Json& j, const ReportStateView& view) {
  j = json::Json::object();
  j["enabled"] = view.state.enabled;
  j["allowed"] = view.state.allowed;
  j["last_sent_at"] = json::or_null(view.state.last_sent_at);
  j["last_event"] = json::or_null(view.state.last_event);
  j["last_error"] = json::or_null(view.state.last_error);
  j["preview"] = view.preview;
}

void send_report(App& app, std::string_view event, const std::optional<ReportProduct>& product) {
  try {
    if (!reporting_enabled()) return;
    AppState& state = app.state();
    if (!state.http_client) return;  // a state built without a shop client sends nothing

    // Who is signed in is decided now; a sign-in or sign-out while gathering does not change it.
    const std::optional<std::string> token =
        state.current_session.read([](const std::optional<Session>& s) {
          return s ? std::optional<std::string>(s->token) : std::nullopt;
        });
    // The list is read from the library cache here, before the blocking job, so the job never
    // fetches the library itself.
    const FeedAppList apps = feed_apps_from_library(state);

    ReportPayload payload;
    try {
      payload = app.runtime().blocking(
          [&app, event, &product, &apps] { return report_context_job(app, event, product, apps); });
    } catch (...) {
      return;  // the gathering job failed: nothing is sent, logged or changed
    }

    // json::Json(payload) uses the payload's to_json, so the body carries every key in its fixed
    // order.
    shop::HttpRequest request = shop::shop_post_json(state, kReportPath, json::Json(payload));
    if (token) request = shop::with_bearer(std::move(request), *token);
    auto ack = shop::fetch_shop_record<ReportAck>(request);

    if (ack) {
      // Success clears the last error; a failure sets only last_error, so last_sent_at and
      // last_event keep describing the previous successful send.
      state.report.update([&](ReportState& r) {
        r.last_sent_at = unix_now();
        r.last_event = std::string(event);
        r.last_error.reset();
      });
      log::info(kReportLogTarget, "report: {} sent", event);
    } else {
      const std::string text = ack.error().text();
      state.report.update([&](ReportState& r) { r.last_error = text; });
      log::warn(kReportLogTarget, "report: {} not sent: {}", event, text);
    }
  } catch (...) {
    // A report is best-effort; nothing of it may end the task that carries it.
  }
}

void spawn_report(App& app, std::string event, std::optional<ReportProduct> product) {
  // The event and product are moved into the task because the caller's values may be gone before
  // it runs; only a reference to app is captured, so app must outlive the task.
  app.runtime().spawn([&app, event = std::move(event), product = std::move(product)] {
    send_report(app, event, product);
  });
}

ReportStateView report_preview(App& app) {
  const FeedAppList apps = feed_apps_from_library(app.state());
  ReportStateView view;
  try {
    // The feed-app list is taken before the job, as in send_report.
    view.preview = app.runtime().blocking([&app, &apps] { return report_preview_job(app, apps); });
  } catch (...) {
    view.preview = fallback_preview_payload();
  }
  view.state = app.state().report.copy();
  return view;
}

ReportStateView report_state(App& app) {
  return report_preview(app);
}

std::expected<ReportStateView, CommandError> report_set_enabled(App& app, bool on) {
  // The setting is saved first; when the save fails the state is untouched and no heartbeat is
  // sent.
  if (auto saved = modify_settings([on](Settings& s) { s.reporting = on; }); !saved) {
    return std::unexpected(command_error("io", saved.error()));
  }
  log::info(kReportLogTarget, "reporting {}", on ? "on" : "off");
  app.state().report.update([on](ReportState& r) { r.enabled = on; });
  // The heartbeat starts only after the save, and send_report reads the saved setting anew, so it
  // sees reporting on.
  if (on) spawn_report(app, "heartbeat");
  return report_preview(app);
}

}  // namespace vm::report
