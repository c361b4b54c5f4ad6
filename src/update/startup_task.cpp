#include "update/startup_task.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include "base/log.hpp"
#include "build_config.hpp"
#include "install/keeper.hpp"
#include "lib/app.hpp"
#include "report/reports.hpp"
#include "update/update_check.hpp"
#include "update/update_commands.hpp"
#include "update/update_state.hpp"

namespace vm {
namespace {

using CheckAnswer = std::expected<std::optional<OfferedUpdate>, std::string>;

// What the launch check left for the launch step, shared with the check's own task, which may
// outlive the wait.
struct LaunchCheck {
  std::atomic<bool> abandoned{false};
  std::atomic<bool> done{false};
  std::optional<CheckAnswer> answer;  // written once, before `done`
};

}  // namespace

void launch_step(App& app) {
  Runtime& runtime = app.runtime();
  // 1.-2.
  OneLock::Permit update = app.state().update_lock.acquire();
  const Runtime::TimePoint deadline = runtime.now() + kLaunchCheckLimit;

  // 3. The check runs as a task of its own, so the wait can give up on it.
  auto check = std::make_shared<LaunchCheck>();
  runtime.spawn([&app, check] {
    CheckAnswer answer = check_for_update(app, &check->abandoned);
    check->answer = std::move(answer);
    check->done.store(true);
    app.runtime().notify();
  });
  const bool answered = runtime.wait_until(deadline, [&check] { return check->done.load(); });

  // 4.
  if (!answered) {
    // Abandoned under the state's mutex, so nothing the check still does is written after this.
    change_update_state(app, [&check](UpdateState& s) {
      check->abandoned.store(true);
      s.status = "error";
      s.message = std::string(kLaunchTimeoutText);
    });
    if (!runtime.stopping()) {
      log::warn(kUpdateLogTarget,
                "update: the feed did not answer within {} s; starting without it",
                kLaunchCheckLimit.count());
    }
  } else if (const CheckAnswer& answer = *check->answer; answer && !*answer) {
    log::info(kUpdateLogTarget, "update: {} is the newest build", build::kVersion);
  } else if (answer && *answer) {
    const OfferedUpdate& offered = **answer;
    log::info(kUpdateLogTarget, "update: installing {} before anything else",
              offered.offer.version);
    if (auto installed = download_and_install_update(app, offered); !installed) {
      log::warn(kUpdateLogTarget, "update: the launch install did not finish: {}",
                installed.error());
    }
  }

  // 5.-6.
  change_update_state(app, [](UpdateState& s) { s.holding = false; });
}

void startup_task(App& app) {
  launch_step(app);
  if (app.runtime().stopping()) return;

  // 7.
  report::send_report(app, "start", std::nullopt);

  // 8.
  app.runtime().spawn([&app] { install::app_keeper_loop(app); });

  // 9.
  while (app.runtime().sleep_for(kRecheckPeriod)) {
    (void)check_unless_busy(app);
    report::send_report(app, "heartbeat", std::nullopt);
  }
}

}  // namespace vm
