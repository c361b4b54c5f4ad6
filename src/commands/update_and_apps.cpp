// Commands of the companion apps and the manager's own update.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "commands/dispatcher.hpp"
#include "install/app_launch.hpp"
#include "install/app_record.hpp"
#include "install/app_status.hpp"
#include "install/apps_state.hpp"
#include "install/keeper.hpp"
#include "lib/app.hpp"
#include "update/update_commands.hpp"
#include "update/update_state.hpp"

namespace vm {
namespace {

// A copy of the manager's update state, taken under its mutex; changes nothing.
CommandResult update_state(App& app, const Args&) {
  return update_state_json(copy_update_state(app.state().self_update));
}

// Asks the update feed now, unless another update operation runs; never fails.
CommandResult update_check(App& app, const Args&) {
  return update_state_json(check_unless_busy(app));
}

// Checks and installs an offered update at once; success ends the program.
CommandResult update_install(App& app, const Args&) {
  auto done = install_update_now(app);
  if (!done) return std::unexpected(command_error("io", done.error()));
  return json::Json(nullptr);
}

// A copy of the keeper's published state; changes nothing.
CommandResult apps_state(App& app, const Args&) {
  return apps_state_json(copy_apps_state(app.state().apps));
}

// One keeper pass now (installs only with `install` and the setting on), then the state.
CommandResult apps_check(App& app, const Args& args) {
  install::app_keeper_pass(app, args.boolean("install"));
  return apps_state_json(copy_apps_state(app.state().apps));
}

// Switches the keeper's own installs on or off and keeps the choice in "settings.json".
CommandResult apps_set_auto(App& app, const Args& args) {
  const bool on = args.boolean("on");
  if (auto saved = modify_settings([&](Settings& s) { s.auto_update = on; }); !saved) {
    return std::unexpected(command_error("io", saved.error()));
  }
  log::info(install::kBackgroundLogTarget, "background updates {}", on ? "on" : "off");
  const AppsState copy = app.state().apps.update([&](AppsState& s) {
    s.enabled = on;
    return s;
  });
  emit_apps_state(app, copy);
  return apps_state_json(copy);
}

CommandResult app_launch(App& app, const Args& args) {
  if (auto launched = install::app_launch(app, args.text("slug")); !launched) {
    return std::unexpected(std::move(launched.error()));
  }
  return nullptr;
}

CommandResult app_status(App& app, const Args& args) {
  return install::app_status(app, args.text("slug"), args.opt_boolean("askFeed").value_or(true));
}

// The chosen install folder as text, or null when the dialog was closed without a choice.
CommandResult pick_app_install_location(App& app, const Args& args) {
  auto picked = install::pick_app_install_location(app, args.text("slug"));
  if (!picked) return std::unexpected(std::move(picked.error()));
  if (!*picked) return nullptr;
  return json::Json(display_path(**picked));
}

CommandResult product_look(App& app, const Args& args) {
  auto look = install::product_app_probe(app, args.text("slug"));
  if (!look) return std::unexpected(std::move(look.error()));
  json::Json j = json::Json::object();
  j["slug"] = look->slug;
  j["app"] = look->app;
  j["running"] = look->running;
  j["exe"] = look->exe ? json::Json(display_path(*look->exe)) : json::Json(nullptr);
  return j;
}

CommandResult product_launch(App& app, const Args& args) {
  if (auto launched = install::product_launch(app, args.text("slug")); !launched) {
    return std::unexpected(std::move(launched.error()));
  }
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> update_and_apps_commands() {
  return {
      {"update_state", RunMode::InPlace, update_state},
      {"update_check", RunMode::Task, update_check},
      {"update_install", RunMode::Task, update_install},
      {"apps_state", RunMode::InPlace, apps_state},
      {"apps_check", RunMode::Task, apps_check},
      {"apps_set_auto", RunMode::InPlace, apps_set_auto},
      {"app_status", RunMode::Task, app_status},
      {"app_launch", RunMode::Task, app_launch},
      {"pick_app_install_location", RunMode::Task, pick_app_install_location},
      {"product_look", RunMode::Task, product_look},
      {"product_launch", RunMode::Task, product_launch},
  };
}

}  // namespace vm
