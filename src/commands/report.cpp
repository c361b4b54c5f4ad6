// The usage-report commands of the settings screen: the report state with a preview of what
// would be sent, and the switch.
#include "commands/dispatcher.hpp"
#include "lib/app.hpp"
#include "report/reports.hpp"

namespace vm {
namespace {

CommandResult report_state(App& app, const Args&) {
  return json::Json(report::report_state(app));
}

CommandResult report_set_enabled(App& app, const Args& args) {
  auto answer = report::report_set_enabled(app, args.boolean("on"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return json::Json(*answer);
}

}  // namespace

std::vector<CommandEntry> report_commands() {
  return {
      {"report_state", RunMode::Task, report_state},
      {"report_set_enabled", RunMode::Task, report_set_enabled},
  };
}

}  // namespace vm
