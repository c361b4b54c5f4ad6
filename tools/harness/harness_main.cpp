// velmora-harness: the program's own start-up and dispatcher behind a headless window shell.
//
//   velmora-harness [--shop-origin URL] [--ca-file PATH] [--setup] [--pick-folder PATH]...
//                   [--tray-host] [--setup-wait-limit-ms N] [--elevation ANSWER]
//                   [--kill-at-placement-step N] [--manual-clock]
//                   [--update-endpoint URL]... [--updater-exe PATH] [--updater-own-exe]
//                   [--update-limit-ms N] [--update-swap-by-link] [--instance-folder PATH]
//                   [--code-signing-ca PATH]... [--program-file PATH] [-- PROGRAM ARGS...]
//
// --code-signing-ca trusts one more CA (PEM) for Windows program signatures (the move from the old
// manager checks them); --program-file names the signed file that stands for the program's own
// executable in that check (the harness itself is an ELF file, which carries no such signature).
//
// With --kill-at-placement-step N the harness ends itself with SIGKILL right after the Nth step of
// a zip placement (or of the start-up's recovery of one) that changes the disk, counting from 1:
// a crash at an exact point, for the tests of the placement journal. Each step is reported on
// standard error as "placement step N: NAME" before it is counted.
//
// With --setup the program's setup hook runs first, as the window shell runs it once the window
// exists (tray, "show-next-start" marker, login or normal start, watchdog, first-start flag,
// start-up task); its window actions come out as {"window":...} lines before anything else.
//
// Reads one JSON object per line on standard input, {"id":1,"cmd":"app_info","args":{}}, and writes
// one JSON object per line on standard output:
//   {"id":1,"ok":true,"value":...}              a command's answer
//   {"id":1,"ok":false,"error":{"kind","message"}}  a command's failure
//   {"id":1,"ok":false,"error":"text"}          the command channel's own refusal text
//   {"event":"install-progress","payload":...,"at_us":N}  an event to the page, stamped with
//                                               the monotonic clock's microseconds as it left
//   {"window":"show"}                           a window action (show, hide, minimize, ...)
//   {"opened":"https://..."}                    what the default handler would have opened
// The folder-picker dialog is scripted: each --pick-folder answers one dialog, in the order given
// (an empty PATH dismisses that dialog); once they are used up every dialog is dismissed. Every
// dialog is reported, before it is answered, as
//   {"folder_picker":{"title":"Choose the ...","start":"/folder"}}  (start null when none)
// Besides calls, two control lines stand in for what the desktop does to the program:
//   {"control":"close"}                               the user closes the window "main": the
//       close hook decides; a refused close hides the window ({"window":"hide"}), otherwise the
//       window closes and the harness ends at once with {"window":"exit","code":0}
//   {"control":"second-instance","args":[...],"cwd":"..."}   another start hands over
// The notification area is scripted too. With --tray-host a system-tray host runs, so tray icons
// can be added; without it adding or showing one fails with "no system tray is available". What
// happens to an icon comes out as
//   {"tray":"build","id":"main","tooltip":...,"menu":[{"id","text"} or {"separator":true}...],
//    "menu_on_left_click":false,"default_window_icon":true}     the icon was built (and shown)
//   {"tray":"show","id":"main"}, {"tray":"hide","id":"main"}   shown or hidden again
//   {"tray":"menu","id":"main"}                                its menu opened (after a click)
//   {"tray":"ignored","reason":"..."}                          a tray control line did nothing
// and these control lines stand in for the user ("id" defaults to "main"):
//   {"control":"tray-click","button":"left"|"right"|"middle","double":false}
//       press and release on the visible icon (a double click adds a second press and release)
//   {"control":"tray-hover"}        the pointer enters, moves over and leaves the icon
//   {"control":"tray-menu","item":"open"}   the item with that id is chosen from the icon's menu
//   {"control":"tray-host","present":true|false}   a tray host starts or goes away
// Setup programs and uninstallers run for real. --setup-wait-limit-ms shortens how long one is
// waited for (25 minutes otherwise), so a test of a program that never ends does not take that
// long. The elevation prompt is scripted by --elevation: "decline" (the user says no), "grant"
// (the program runs with VELMORA_ELEVATED=1 in its environment) or "fail" (Start-Process fails);
// without it elevation is this system's, which has none. Every elevation asked for comes out as
//   {"elevation":{"program":"/path","arguments":"..."}}
// With --manual-clock the runtime's clock (every timed wait of the program's tasks: the keeper's
// periods, the update re-checks, the launch deadline) stands still until a control line moves it:
//   {"control":"clock","wait_sleepers":N,"sleeping_at_least_ms":L,"advance_ms":M}
// first waits (in real time, up to 60 s) until at least N tasks wait on the clock (with L: N tasks
// whose waits end L ms or more from now), then moves it by M ms; every member is optional. It is
// handled in input order, before the lines after it are read, and answered
// {"clock":{"advanced_ms":total,"sleepers":n,"waited":true|false}}.
// The updater facility asks the update feed at the shop origin's "/download/latest.json" and then
// "/shop-manager/latest.json" (the fake shop serves both), or at the endpoints given by
// --update-endpoint URL (repeatable, in order). An install replaces the file named by
// --updater-exe PATH (without it: no install can happen, the updater refuses) and starts it in
// the harness's place with the program's arguments; the standard output is flushed first, so a
// test sees every line before the new program's own. The harness stands for that program: at its
// start it removes what an earlier install left beside it. With --updater-own-exe the harness's own
// executable is the one an install replaces, resolved at its start as the program resolves its
// own (a test runs a copy of the harness). --update-limit-ms N shortens the deadline of each
// answer of the feed and the download (20 s otherwise). --update-swap-by-link makes the install
// keep the running executable by a second link, as on a file system that cannot trade two names
// in one step.
// With --instance-folder PATH the harness takes the program's single-instance guard in that folder
// as the program does: a start that finds an instance running hands its arguments over and ends
// with code 0 (the running one takes them as a second start's, see "second-instance" above); a
// start that cannot take the guard goes on without it and, as the program, then leaves what an
// earlier install left beside the executable alone. Without it the harness counts as the running
// instance.
// Calls run concurrently, as in the program. When the input ends, every call is answered first,
// then the harness exits 0.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "commands/dispatcher.hpp"
#include "harness/headless_shell.hpp"
#include "install/placement.hpp"
#include "install/run.hpp"
#include "lib/app.hpp"
#include "lib/run.hpp"
#include "lib/startup.hpp"
#include "platform/elevation.hpp"
#include "platform/folder_picker.hpp"

namespace {

class HarnessReply final : public vm::Reply {
 public:
  HarnessReply(harness::LineWriter& out, nlohmann::ordered_json id, std::atomic<int>& outstanding,
               harness::HeadlessShell& shell)
      : out_(out), id_(std::move(id)), outstanding_(outstanding), shell_(shell) {}

 protected:
  void send_ok(vm::json::Json value) override { finish(true, "value", std::move(value)); }
  void send_error(vm::json::Json error) override { finish(false, "error", std::move(error)); }
  void send_text(std::string text) override { finish(false, "error", std::move(text)); }

 private:
  void finish(bool ok, const char* key, vm::json::Json value) {
    vm::json::Json line = vm::json::Json::object();
    line["id"] = id_;
    line["ok"] = ok;
    line[key] = std::move(value);
    out_.write(line);
    outstanding_.fetch_sub(1);
    shell_.wake();
  }

  harness::LineWriter& out_;
  nlohmann::ordered_json id_;
  std::atomic<int>& outstanding_;
  harness::HeadlessShell& shell_;
};

std::string text_field(const vm::json::Json& request, const char* key, std::string fallback) {
  return request.contains(key) && request[key].is_string() ? request[key].get<std::string>()
                                                           : std::move(fallback);
}

// A control line aimed at the notification area.
void tray_control(harness::ScriptedTray& tray, const std::string& what,
                  const vm::json::Json& request) {
  using Button = vm::platform::TrayIconEvent::Button;
  const std::string id = text_field(request, "id", "main");
  if (what == "tray-click") {
    const std::string name = text_field(request, "button", "left");
    const Button button = name == "left"     ? Button::Left
                          : name == "right"  ? Button::Right
                          : name == "middle" ? Button::Middle
                                             : Button::None;
    const bool twice = request.contains("double") && request["double"].is_boolean() &&
                       request["double"].get<bool>();
    tray.click(id, button, twice);
  } else if (what == "tray-hover") {
    tray.hover(id);
  } else if (what == "tray-menu") {
    tray.choose(id, text_field(request, "item", ""));
  } else if (what == "tray-host") {
    tray.set_host_present(request.contains("present") && request["present"].is_boolean() &&
                          request["present"].get<bool>());
  }
}

// A control line: what the desktop does to the program rather than what the page asks.
void control(vm::App& app, harness::HeadlessShell& shell, const vm::json::Json& request) {
  const vm::json::Json& what = request["control"];
  if (what == "close") {
    if (!vm::on_window_event(app, {"main", vm::platform::WindowEvent::Kind::CloseRequested})) {
      shell.exit(0);  // the only window closed: the program ends
    }
  } else if (what == "second-instance") {
    std::vector<std::string> args;
    if (request.contains("args") && request["args"].is_array()) {
      for (const auto& a : request["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
    const std::string cwd = request.contains("cwd") && request["cwd"].is_string()
                                ? request["cwd"].get<std::string>()
                                : std::string();
    vm::on_second_instance(app, args, cwd);
  } else if (what == "tray-click" || what == "tray-hover" || what == "tray-menu" ||
             what == "tray-host") {
    tray_control(shell.scripted_tray(), what.get<std::string>(), request);
  }
}

// The clock control line, handled on the reading thread so that the lines after it wait for it.
void clock_control(vm::Runtime& runtime, harness::LineWriter& out, const vm::json::Json& request) {
  bool waited = true;
  if (auto n = request.find("wait_sleepers"); n != request.end() && n->is_number_unsigned()) {
    std::chrono::milliseconds at_least{0};
    if (auto l = request.find("sleeping_at_least_ms");
        l != request.end() && l->is_number_unsigned()) {
      at_least = std::chrono::milliseconds(l->get<long long>());
    }
    waited = runtime.wait_for_sleepers(n->get<std::size_t>(), std::chrono::seconds(60), at_least);
  }
  if (auto ms = request.find("advance_ms"); ms != request.end() && ms->is_number_unsigned()) {
    runtime.advance(std::chrono::milliseconds(ms->get<long long>()));
  }
  out.write({{"clock",
              {{"advanced_ms", runtime.advanced().count()},
               {"sleepers", runtime.sleepers()},
               {"waited", waited}}}});
}

// A count of milliseconds (0 or more), or none.
std::optional<long long> milliseconds_arg(const char* text) {
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || ms < 0) return std::nullopt;
  return ms;
}

int usage() {
  std::fputs(
      "usage: velmora-harness [--shop-origin URL] [--ca-file PATH] [--setup]\n"
      "                      [--download-host-address 127.0.0.1:PORT]\n"
      "                      [--pick-folder PATH]... [--tray-host]\n"
      "                      [--setup-wait-limit-ms N] [--confirm-limit-ms N]\n"
      "                      [--elevation decline|grant|fail]\n"
      "                      [--kill-at-placement-step N] [--manual-clock]\n"
      "                      [--update-endpoint URL]... [--updater-exe PATH]\n"
      "                      [--updater-own-exe] [--update-limit-ms N]\n"
      "                      [--update-swap-by-link]\n"
      "                      [--instance-folder PATH]\n"
      "                      [--code-signing-ca PATH]... [--program-file PATH]\n"
      "                      [-- PROGRAM ARGS...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vm::StartupConfig config = vm::built_in_config();
  std::vector<std::string> program_args{argv[0]};
  bool run_setup = false;
  bool tray_host = false;
  bool manual_clock = false;
  std::vector<vm::platform::ScriptedFolderPicker::Answer> picks;
  std::optional<long long> wait_limit_ms;
  std::optional<long long> confirm_limit_ms;
  std::optional<long long> update_limit_ms;
  std::optional<long long> kill_at_step;
  std::optional<vm::platform::ScriptedElevation::Answer> elevation;
  std::vector<std::string> update_endpoints;
  std::string updater_exe;
  bool updater_own_exe = false;
  bool update_swap_by_link = false;
  std::optional<std::filesystem::path> instance_folder;
  std::vector<std::filesystem::path> code_signing_cas;
  std::optional<std::filesystem::path> signed_program_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--shop-origin" && i + 1 < argc) {
      config.shop_url = argv[++i];
    } else if (arg == "--ca-file" && i + 1 < argc) {
      config.extra_ca_file = argv[++i];
    } else if (arg == "--download-host-address" && i + 1 < argc) {
      config.download_host_address = argv[++i];
    } else if (arg == "--setup") {
      run_setup = true;
    } else if (arg == "--tray-host") {
      tray_host = true;
    } else if (arg == "--manual-clock") {
      manual_clock = true;
    } else if (arg == "--update-endpoint" && i + 1 < argc) {
      update_endpoints.emplace_back(argv[++i]);
    } else if (arg == "--updater-exe" && i + 1 < argc) {
      updater_exe = argv[++i];
    } else if (arg == "--updater-own-exe") {
      updater_own_exe = true;
    } else if (arg == "--update-swap-by-link") {
      update_swap_by_link = true;
    } else if (arg == "--instance-folder" && i + 1 < argc) {
      instance_folder = std::filesystem::path(argv[++i]);
    } else if (arg == "--code-signing-ca" && i + 1 < argc) {
      code_signing_cas.emplace_back(argv[++i]);
    } else if (arg == "--program-file" && i + 1 < argc) {
      signed_program_file = std::filesystem::path(argv[++i]);
    } else if (arg == "--pick-folder" && i + 1 < argc) {
      const std::string folder = argv[++i];
      picks.emplace_back(folder.empty() ? std::optional<std::filesystem::path>()
                                        : std::optional<std::filesystem::path>(folder));
    } else if (arg == "--setup-wait-limit-ms" && i + 1 < argc) {
      wait_limit_ms = milliseconds_arg(argv[++i]);
      if (!wait_limit_ms) return usage();
    } else if (arg == "--confirm-limit-ms" && i + 1 < argc) {
      confirm_limit_ms = milliseconds_arg(argv[++i]);
      if (!confirm_limit_ms) return usage();
    } else if (arg == "--update-limit-ms" && i + 1 < argc) {
      update_limit_ms = milliseconds_arg(argv[++i]);
      if (!update_limit_ms) return usage();
    } else if (arg == "--kill-at-placement-step" && i + 1 < argc) {
      char* end = nullptr;
      const long long n = std::strtoll(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || n < 1) return usage();
      kill_at_step = n;
    } else if (arg == "--elevation" && i + 1 < argc) {
      const std::string answer = argv[++i];
      using Answer = vm::platform::ScriptedElevation::Answer;
      if (answer == "decline") {
        elevation = Answer::Decline;
      } else if (answer == "grant") {
        elevation = Answer::Grant;
      } else if (answer == "fail") {
        elevation = Answer::FailStart;
      } else {
        return usage();
      }
    } else if (arg == "--") {
      program_args.insert(program_args.end(), argv + i + 1, argv + argc);
      break;
    } else {
      return usage();
    }
  }

  if (kill_at_step) {
    vm::install::set_placement_step_hook([limit = *kill_at_step](std::string_view step) {
      static std::atomic<long long> steps{0};
      const long long n = steps.fetch_add(1) + 1;
      std::fprintf(stderr, "placement step %lld: %.*s\n", n, static_cast<int>(step.size()),
                   step.data());
      std::fflush(stderr);
      if (n == limit) ::raise(SIGKILL);
    });
  }
  vm::begin_startup(program_args);
  std::unique_ptr<vm::platform::InstanceGuard> guard;
  if (instance_folder) guard = vm::take_instance_guard(*instance_folder, program_args);
  auto state = vm::build_startup_state(config);

  harness::LineWriter out;
  harness::HeadlessShell shell(out, tray_host);
  harness::RecordingOpener opener(out);
  vm::Runtime runtime;
  if (manual_clock) runtime.use_manual_clock();
  vm::platform::ScriptedFolderPicker picker(
      std::move(picks), [&out](const vm::platform::FolderPickRequest& request) {
        vm::json::Json shown = vm::json::Json::object();
        shown["title"] = request.title;
        shown["start"] = request.start ? vm::json::Json(request.start->string()) : nullptr;
        out.write({{"folder_picker", std::move(shown)}});
      });
  std::optional<vm::platform::ScriptedElevation> scripted_elevation;
  vm::install::SetupFacilities facilities = vm::install::setup_facilities();
  if (wait_limit_ms) facilities.wait_limit = std::chrono::milliseconds(*wait_limit_ms);
  if (confirm_limit_ms) facilities.confirm_limit = std::chrono::milliseconds(*confirm_limit_ms);
  if (elevation) {
    scripted_elevation.emplace(*elevation, vm::platform::system_launcher(),
                               [&out](const vm::platform::ElevatedStart& request) {
                                 out.write({{"elevation",
                                             {{"program", request.program.string()},
                                              {"arguments", request.raw_arguments}}}});
                               });
    facilities.elevation = &*scripted_elevation;
  }
  vm::install::set_setup_facilities(facilities);
  auto context = vm::create_generated_context(config.shop_url, config.extra_ca_file);
  if (!context) {
    std::fprintf(stderr, "velmora-harness: %s\n", context.error().c_str());
    return 1;
  }
  vm::platform::UpdaterSettings updater = harness::test_updater_settings(
      *context, config.shop_url, update_endpoints, updater_exe, program_args, updater_own_exe);
  updater.trust_store = state->http_client->trust_store();
  if (update_limit_ms) updater.answer_limit = std::chrono::milliseconds(*update_limit_ms);
  updater.trade_names = !update_swap_by_link;
  // The harness stands for the program at --updater-exe (or its own), which has now started.
  if (!updater_exe.empty() || updater_own_exe) {
    if (instance_folder) {
      vm::finish_previous_update_as_instance(guard.get(), updater);
    } else if (auto finished = vm::platform::finish_previous_update(updater); !finished) {
      std::fprintf(stderr, "velmora-harness: %s\n", finished.error().c_str());
    }
  }
  vm::Platform platform{.shell = &shell, .opener = &opener, .folder_picker = &picker};
  // Program signatures: the system's roots plus the test code-signing CAs given.
  std::optional<vm::platform::LinuxAuthenticode> authenticode;
  if (!code_signing_cas.empty()) {
    authenticode.emplace(code_signing_cas);
    platform.authenticode = &*authenticode;
  }
  platform.signed_program_file = signed_program_file;
  platform.prepare_updater = [&updater] { return vm::prepare_shared_updater(updater); };
  platform.args = program_args;
  vm::App app(*state, runtime, std::move(platform));
  vm::listen_for_second_starts(guard.get(), app);

  std::atomic<int> outstanding{0};
  std::atomic<bool> input_ended{false};

  if (run_setup) shell.run_on_main([&] { vm::setup_app(app, program_args); });

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (auto request = vm::json::parse_strict(line);
          request && request->is_object() && request->value("control", "") == "clock") {
        clock_control(runtime, out, *request);
        continue;
      }
      outstanding.fetch_add(1);
      shell.run_on_main([&, line] {
        auto request = vm::json::parse_strict(line);
        if (request && request->is_object() && request->contains("control")) {
          control(app, shell, *request);
          outstanding.fetch_sub(1);
          return;
        }
        nlohmann::ordered_json id = nullptr;
        if (request && request->is_object() && request->contains("id")) id = (*request)["id"];
        auto reply = std::make_shared<HarnessReply>(out, id, outstanding, shell);
        if (!request || !request->is_object() || !request->contains("cmd") ||
            !(*request)["cmd"].is_string()) {
          reply->refuse("the harness expects {\"id\",\"cmd\",\"args\"} on one line");
          return;
        }
        vm::json::Json args = request->value("args", vm::json::Json::object());
        if (args.is_null()) args = vm::json::Json::object();
        vm::invoke_handler(
            app, vm::CommandCall{(*request)["cmd"].get<std::string>(), std::move(args), reply});
      });
    }
    input_ended = true;
    shell.wake();
  });

  shell.run([&] { return input_ended.load() && outstanding.load() == 0; });
  if (shell.exit_requested()) {
    // As the program does: the process ends with the loop, without waiting for input or tasks.
    std::fflush(nullptr);
    std::_Exit(shell.exit_code());
  }
  guard.reset();
  reader.join();
  runtime.stop();
  return shell.exit_code();
}
