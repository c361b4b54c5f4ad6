/*
 * Turns an InstallProgress into the event payload and sends it through the app's shell; emit's
 * result is discarded, so a failed send never reaches the caller.
 */
#include "install/progress.hpp"

#include "lib/app.hpp"

namespace vm::install {

void to_json(json::Json& j, const InstallProgress& p) {
  j = json::Json::object();
  j["slug"] = p.slug;
  j["stage"] = p.stage;
  j["received"] = p.received;
  j["total"] = json::or_null(p.total);
  j["message"] = json::or_null(p.message);
}

void emit_install_progress(App& app, const InstallProgress& progress) {
  (void)app.shell().emit(kInstallProgressEvent, json::Json(progress));
}

}  // namespace vm::install
