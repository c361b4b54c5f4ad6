#include "lib/run.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/data_dir.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "build_config.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/tray.hpp"
#include "lib/app.hpp"
#include "lib/startup.hpp"
#include "migration/handoff.hpp"
#include "platform/app_icon.hpp"
#include "platform/single_instance.hpp"
#include "update/startup_task.hpp"

namespace vm {
namespace {

// A fatal start-up error: the message to the standard error stream, then the process ends at once
// without unwinding or clean-up.
[[noreturn]] void fatal(std::string_view message, int code = 1) {
  const std::string line = fmt::format("velmora-manager: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(code);
}

std::string current_folder() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

platform::UpdaterSettings updater_settings(const GeneratedContext& context,
                                           const std::vector<std::string>& args) {
  platform::UpdaterSettings settings;
  settings.endpoints = context.updater.endpoints;
  settings.public_key = context.updater.public_key;
  settings.current_version = context.version;
  settings.extra_ca_file = context.extra_ca_file;
  settings.args = args;
  if (auto exe = platform::own_executable(); exe) {
    settings.executable = std::move(*exe);
  } else {
    log::warn(log::kLib, "{}; the Manager cannot update itself in this run", exe.error());
  }
  return settings;
}

std::expected<std::shared_ptr<platform::Updater>, std::string> prepare_shared_updater(
    const platform::UpdaterSettings& settings) {
  auto prepared = platform::prepare_updater(settings);
  if (!prepared) return std::unexpected(prepared.error());
  return std::shared_ptr<platform::Updater>(std::move(*prepared));
}

bool has_autostart_flag(std::span<const std::string> args) {
  return std::ranges::find(args, std::string_view("--autostart")) != args.end();
}

std::expected<void, std::string> add_tray_icon(App& app) {
  return desktop::set_tray(app, true);
}

void setup_app(App& app, std::span<const std::string> args) {
  AppState& state = app.state();
  platform::WindowShell& shell = app.shell();

  // 1. The tray icon, when close to tray is on.
  bool tray_up = false;
  if (state.tray_on.load()) {
    if (auto added = add_tray_icon(app); added) {
      tray_up = true;
    } else {
      log::warn(log::kDesktop, "the tray icon could not be added: {}", added.error());
      state.tray_on.store(false);
    }
  }

  // 2. The marker left by a self-update; a failed delete (as a rule: no marker) counts as none.
  std::error_code ec;
  const bool had_marker = std::filesystem::remove(show_next_start_path(), ec) && !ec;

  // 3./4. The window.
  if (shell.has_main_window()) {
    if (!had_marker && has_autostart_flag(args)) {
      log::info(log::kDesktop, "started at login, {}",
                tray_up ? "in the system tray" : "minimized");
      if (tray_up) {
        state.hidden_in_tray.store(true);
      } else {
        shell.minimize();
        shell.show();
      }
    } else {
      shell.show();
      shell.set_focus();
      if (auto visible = shell.is_visible(); visible && !*visible) {
        log::warn(log::kDesktop, "the window did not show at start; showing it again");
        reshow_main_window(app);
      }
      app.runtime().spawn([&app] { window_watchdog(app); });
    }
  }

  // 5. A signed-in start finishes the first-start setup.
  const bool signed_in =
      state.current_session.read([](const auto& session) { return session.has_value(); });
  if (signed_in && setup_pending()) {
    if (auto marked = mark_setup_done(); !marked) {
      log::warn(log::kLib, "settings: could not mark the first start's setup done: {}",
                marked.error());
    }
  }

  // 6. The start-up task lives as long as the program; nobody waits for it.
  app.runtime().spawn([&app] { startup_task(app); });
}

bool on_window_event(App& app, const platform::WindowEvent& event) {
  AppState& state = app.state();
  if (event.kind != platform::WindowEvent::Kind::CloseRequested || event.window != "main") {
    return false;
  }
  if (state.exiting_for_update.load() || !state.tray_on.load()) return false;
  state.hidden_in_tray.store(true);
  app.shell().hide();
  return true;
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  log::info(log::kLib, "another start handed over to this one");
  capture_migration_args(args);
  show_main_window(app);
  (void)emit_migration_handoff(app);
}

void show_main_window(App& app) {
  AppState& state = app.state();
  if (state.exiting_for_update.load()) return;
  state.hidden_in_tray.store(false);
  platform::WindowShell& shell = app.shell();
  if (!shell.has_main_window()) return;
  shell.show();
  shell.unminimize();
  shell.set_focus();
}

void reshow_main_window(App& app) {
  app.shell().run_on_main([&app] {
    if (app.state().exiting_for_update.load()) return;
    platform::WindowShell& shell = app.shell();
    shell.hide();
    shell.show();
    shell.set_focus();
  });
}

void window_watchdog(App& app, std::span<const WatchdogRow> schedule) {
  // Set from the main thread when a check finds nothing more to watch.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  for (const WatchdogRow& row : schedule) {
    if (!app.runtime().sleep_for(row.pause)) return;
    if (ended->load() || app.state().exiting_for_update.load()) return;
    app.shell().run_on_main([&app, ended, seconds = row.seconds] {
      AppState& state = app.state();
      platform::WindowShell& shell = app.shell();
      if (state.exiting_for_update.load() || !shell.has_main_window()) {
        ended->store(true);
        return;
      }
      if (state.hidden_in_tray.load()) return;
      if (auto visible = shell.is_visible(); visible && !*visible) {
        log::warn(log::kDesktop, "the window was still hidden {} s after start; showing it again",
                  seconds);
        reshow_main_window(app);
      }
    });
  }
}

std::expected<GeneratedContext, ContextFailure> build_context_on_own_thread(
    const std::function<std::expected<GeneratedContext, std::string>()>& create) {
  struct Job {
    const std::function<std::expected<GeneratedContext, std::string>()>* create;
    std::optional<GeneratedContext> context;
    std::string error;
  } job{&create, std::nullopt, {}};

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    return std::unexpected(ContextFailure{ContextFailure::Kind::ThreadNotStarted,
                                          "unable to create thread with 8MiB stack"});
  }
  pthread_t thread{};
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          auto* j = static_cast<Job*>(data);
          // Named from inside, so the job never runs under the creator's name.
          pthread_setname_np(pthread_self(), "gen-context");
          try {
            auto made = (*j->create)();
            if (made) {
              j->context = std::move(*made);
            } else {
              j->error = made.error();
            }
          } catch (const std::exception& e) {
            j->error = e.what();
          } catch (...) {
            j->error = "unknown failure";
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(ContextFailure{ContextFailure::Kind::ThreadNotStarted,
                                          "unable to create thread with 8MiB stack"});
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    return std::unexpected(ContextFailure{ContextFailure::Kind::CreationFailed, job.error});
  }
  return std::move(*job.context);
}

std::unique_ptr<platform::InstanceGuard> take_instance_guard(const std::filesystem::path& folder,
                                                             const std::vector<std::string>& args) {
  auto acquired = platform::InstanceGuard::acquire(
      folder, kAppIdentifier, platform::InstanceMessage{args, current_folder()});
  if (!acquired) {
    log::warn(log::kLib, "the single-instance guard is not available: {}", acquired.error());
    return nullptr;
  }
  if ((*acquired)->role() == platform::InstanceGuard::Role::HandedOver) std::exit(0);
  return std::move(*acquired);
}

void finish_previous_update_as_instance(const platform::InstanceGuard* guard,
                                        const platform::UpdaterSettings& updater) {
  if (guard == nullptr) return;
  if (auto finished = platform::finish_previous_update(updater); !finished) {
    log::warn(log::kLib, "{}", finished.error());
  }
}

void listen_for_second_starts(platform::InstanceGuard* guard, App& app) {
  if (guard == nullptr) return;
  guard->listen([&app](platform::InstanceMessage message) {
    app.shell().run_on_main([&app, message = std::move(message)] {
      on_second_instance(app, message.args, message.cwd);
    });
  });
}

void run(const std::vector<std::string>& args, const platform::ShellFactory& make_shell,
         const StartupConfig& config) {
  // 1.-4. The arguments to the migration switch reader, the data folder's move, the log.
  begin_startup(args);

  // 5. The single-instance guard: a second start hands over and ends here.
  std::unique_ptr<platform::InstanceGuard> guard =
      take_instance_guard(platform::default_instance_folder(), args);

  // 6. The application state.
  std::unique_ptr<AppState> state = build_startup_state(config);

  // The icon where the desktop finds it (shortcuts, the autostart entry, the tray); without it
  // the program runs as well.
  if (auto icon = platform::install_app_icon(); !icon) {
    log::warn(log::kDesktop, "the icon could not be installed: {}", icon.error());
  }

  // 8. The generated configuration, on a thread with a large stack.
  auto context = build_context_on_own_thread(
      [&config] { return create_generated_context(config.shop_url, config.extra_ca_file); });
  if (!context) {
    if (context.error().kind == ContextFailure::Kind::ThreadNotStarted) {
      fatal(context.error().message);
    }
    fatal(fmt::format("the generated context failed during its creation: {}",
                      context.error().message),
          101);
  }

  // 9. The application: the shell with its hidden window, then the hooks (7), then the loop.
  auto shell = make_shell(*context);
  if (!shell) fatal(fmt::format("error while building Velmora Manager: {}", shell.error()));
  Runtime runtime;
  platform::DesktopOpener opener;
  // The updater is prepared afresh for every check from the configuration. The single-instance
  // guard stays through an install: a start of the new program that fails leaves this one running
  // as the instance, and one that succeeds closes the guard's descriptors (all close-on-exec), so
  // the new program takes the guard over as it would from a program that has ended.
  platform::UpdaterSettings updater = updater_settings(*context, args);
  updater.connect_to = download_host_routes(config);
  updater.trust_store = state->http_client->trust_store();
  updater.before_exit = [] {
    std::fflush(stdout);
    std::fflush(stderr);
  };
  finish_previous_update_as_instance(guard.get(), updater);
  Platform platform{
      .shell = shell->get(), .opener = &opener, .folder_picker = (*shell)->folder_picker()};
  platform.prepare_updater = [&updater] { return prepare_shared_updater(updater); };
  platform.args = args;
  // The demo build only: the signed file that stands for this program's own (which on Linux
  // carries no such signature).
  if (const std::string_view file = build::kSignedProgramFile; !file.empty()) {
    platform.signed_program_file = std::filesystem::path(file);
  }
  App app(*state, runtime, std::move(platform));
  (*shell)->set_window_event_handler(
      [&app](const platform::WindowEvent& event) { return on_window_event(app, event); });
  (*shell)->set_invoke_handler(
      [&app](CommandCall&& call) { invoke_handler(app, std::move(call)); });
  listen_for_second_starts(guard.get(), app);

  const int code = (*shell)->run([&app, &args] { setup_app(app, args); });

  // Tasks may still wait on the network; the process ends without waiting for them. Every record
  // file is written whole through a rename, so nothing is left half-written.
  guard.reset();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vm
