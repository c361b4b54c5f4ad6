#pragma once
// Gathering a usage report's contents. Gathering reads the registry, "settings.json" and
// "installed.json", looks for the simulators' folders and brings the companion apps' records in
// line with their Apps-and-features entries, so it runs only as a blocking job. It also has two
// lasting effects, for a preview as much as for a report and whether or not reporting is on: the
// install id is made and saved the first time, and companion-app records may be rewritten.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/plan.hpp"
#include "lib/app_state.hpp"
#include "report/report_payload.hpp"

namespace vm {
class App;
}

namespace vm::report {

// (product slug, release-feed source) for each owned product that installs from the release feed,
// in library order; taken from the library cache before a gathering job starts.
using FeedAppList = std::vector<install::FeedApp>;

// The feed-app list of the cached library; empty when none is cached. Never fetches.
FeedAppList feed_apps_from_library(const AppState& state);

// This installation's identifier: the stored `install_id` exactly as stored when it is a UUID in
// one of the usual forms; otherwise a new one, saved in "settings.json" (a failed save is logged,
// and the new id is used all the same).
std::string resolve_install_id();

// The whole payload. Never fails: whatever cannot be read takes its default. Blocking.
ReportPayload build_report_context(App& app, std::string_view event,
                                   const std::optional<ReportProduct>& product,
                                   const FeedAppList& apps);

// The gathering of a report (its event and product) and of the preview ("preview", no product).
ReportPayload report_context_job(App& app, std::string_view event,
                                 const std::optional<ReportProduct>& product,
                                 const FeedAppList& apps);
ReportPayload report_preview_job(App& app, const FeedAppList& apps);

}  // namespace vm::report
