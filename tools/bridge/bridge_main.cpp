// velmora-bridge: the front end as the program embeds it, and the program's own dispatcher behind
// it, served to a browser on 127.0.0.1 for the browser tests. A test-only program: never installed
// and never linked into the manager.
//
//   velmora-bridge [--port N] [--shop-origin URL] [--ca-file PATH] [--no-setup] [--no-channel]
//                  [--download-host-address ADDRESS:PORT] [--manual-clock]
//                  [--pick-folder PATH]... [--tray-host] [--updater-exe PATH] [--print-csp]
//                  [--code-signing-ca PATH]... [--program-file PATH] [-- PROGRAM ARGS...]
//
// --download-host-address sends the release feed host's connections to ADDRESS:PORT (the fake
// shop), with TLS and the Host header keeping the feed's own name; --code-signing-ca trusts one
// more CA (PEM) for Windows program signatures; --program-file names the signed file that stands
// for the program's own executable when the finish of a move from the old manager checks its
// signature (the bridge is an ELF file). With --manual-clock the runtime's clock stands still: the
// keeper's passes, the update re-checks and the launch deadline never come by themselves, so a
// test runs a keeper pass when it wants one (`apps_check`).
//
// It runs the program's start-up steps (data folder, log, application state) and, unless
// --no-setup, the setup hook as the window shell runs it once the window exists (which starts the
// start-up task). Then it serves, on http://127.0.0.1:PORT only (PORT 0, the default, picks a free
// one):
//   GET  /, /index.html, /assets/...   the embedded front end, with the content security policy
//                                      on every answer; index.html also loads the channel script
//   GET  /__bridge/channel.js          the page's command channel (window.__VELMORA__)
//   POST /__invoke   {"cmd","args"}    one command through the program's dispatcher, answered as
//                                      {"ok":true,"value"} or {"ok":false,"error"} (a CommandError
//                                      object or the channel's own text); "__window" calls are
//                                      the four window actions, recorded only
//   GET  /__events                     the events to the page, as a server-sent event stream
//   GET  /__bridge/log                 {"window":[...],"opened":[...],"folder_picker":[...]}
//   POST /__bridge/tray-host {"present"} a system-tray host starts or goes away
//   POST /__bridge/second-start {"args":[...]}   another start of the program hands over to this
//                                      one with these arguments (the program path first), as the
//                                      single-instance guard does; answered {} once handled
// With --no-channel it serves the front end alone, with the program's own policy, for tests that
// script the channel themselves. --print-csp prints the program's policy and exits.
//
// The notification area is the test harness's scripted one: with --tray-host (or after
// /__bridge/tray-host) a tray host runs and the tray icon can be added; without one, adding it
// fails with "no system tray is available", as on a desktop without a tray.
//
// The updater asks the update feed at the shop origin's "/download/latest.json" and then
// "/shop-manager/latest.json", and verifies updates against the key built into this build. An
// install replaces the file named by --updater-exe (without it, every install is refused) and
// starts it in the bridge's place.
//
// Standard output carries one JSON object per line: first {"listening":"http://127.0.0.1:PORT"},
// then {"event","payload"}, {"window":"show"}, {"opened":"..."}, {"folder_picker":{...}} and
// {"tray":"build"|"show"|"hide","id"}.
// SIGTERM or SIGINT ends it with 0.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "commands/dispatcher.hpp"
#include "harness/headless_shell.hpp"
#include "lib/app.hpp"
#include "lib/run.hpp"
#include "lib/startup.hpp"
#include "platform/authenticode.hpp"
#include "platform/folder_picker.hpp"

namespace {

using vm::json::Json;

constexpr const char* kHost = "127.0.0.1";

using Lines = harness::LineWriter;

// What the page would be sent, kept for the event streams: every event from the start, so that a
// stream opened late still gets those sent after it asked (it starts at the current end).
class EventHub {
 public:
  void publish(std::string text) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(text));
    }
    cv_.notify_all();
  }
  std::size_t end() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // The events from `from` on, waiting up to `wait` for one; none when stopping.
  std::vector<std::string> next(std::size_t from, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return stopping_ || events_.size() > from; });
    if (from >= events_.size()) return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool stopping_ = false;
};

// What the tests ask afterwards: the window actions and what would have been opened.
struct Record {
  std::mutex mutex;
  Json window = Json::array();
  Json opened = Json::array();
  Json folder_picker = Json::array();

  void add(Json& list, Json item) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(item));
  }
  Json snapshot() {
    std::lock_guard lock(mutex);
    Json j = Json::object();
    j["window"] = window;
    j["opened"] = opened;
    j["folder_picker"] = folder_picker;
    return j;
  }
};

// The window shell without a window: events go to the streams, window calls are recorded, and
// work for the main thread runs on the thread that calls `run`.
class BridgeShell final : public vm::platform::WindowShell, public vm::platform::TrayHost {
 public:
  BridgeShell(Lines& out, EventHub& hub, Record& record, bool tray_host)
      : out_(out), hub_(hub), record_(record), tray_(out, tray_host) {}

  vm::platform::Tray& tray() override { return tray_; }
  harness::ScriptedTray& scripted_tray() { return tray_; }

  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    hub_.publish(vm::json::dump_compact(line));
    out_.write(line);
    return {};
  }
  void run_on_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  bool has_main_window() override { return true; }
  void show() override {
    visible_ = true;
    action("show");
  }
  void hide() override {
    visible_ = false;
    action("hide");
  }
  void minimize() override { action("minimize"); }
  void unminimize() override { action("unminimize"); }
  void set_focus() override { action("focus"); }
  std::expected<bool, std::string> is_visible() override { return visible_; }
  void exit(int code) override {
    action("exit");
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    stopping_ = true;
    cv_.notify_one();
  }

  // Runs queued work until `stop` (or `exit`).
  int run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return exit_code_;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_one();
  }

 private:
  void action(const char* name) {
    Json line = Json::object();
    line["window"] = name;
    out_.write(line);
    record_.add(record_.window, name);
  }

  Lines& out_;
  EventHub& hub_;
  Record& record_;
  harness::ScriptedTray tray_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool visible_ = false;
  bool stopping_ = false;
  int exit_code_ = 0;
};

// Records what the default handler would have opened instead of starting a browser.
class RecordingOpener final : public vm::platform::Opener {
 public:
  RecordingOpener(Lines& out, Record& record) : out_(out), record_(record) {}
  std::expected<void, std::string> open(const std::string& target) override {
    out_.write({{"opened", target}});
    record_.add(record_.opened, target);
    return {};
  }

 private:
  Lines& out_;
  Record& record_;
};

// One call's answer, handed to the waiting HTTP handler.
class BridgeReply final : public vm::Reply {
 public:
  std::future<std::string> answer() { return promise_.get_future(); }

 protected:
  void send_ok(Json value) override { finish(true, "value", std::move(value)); }
  void send_error(Json error) override { finish(false, "error", std::move(error)); }
  void send_text(std::string text) override { finish(false, "error", Json(std::move(text))); }

 private:
  void finish(bool ok, const char* key, Json value) {
    Json envelope = Json::object();
    envelope["ok"] = ok;
    envelope[key] = std::move(value);
    promise_.set_value(vm::json::dump_compact(envelope));
  }
  std::promise<std::string> promise_;
};

// The page's command channel: commands over POST /__invoke, events from /__events. Commands wait
// until the event stream is open, so no event caused by a command can be missed.
constexpr std::string_view kChannelScript = R"js((() => {
  "use strict";
  if (window.__VELMORA__) return;
  const listeners = new Map();
  const source = new EventSource("/__events");
  const opened = new Promise((resolve) => {
    source.addEventListener("open", () => resolve(), { once: true });
    setTimeout(resolve, 5000);
  });
  source.addEventListener("message", (m) => {
    const { event, payload } = JSON.parse(m.data);
    for (const cb of Array.from(listeners.get(event) || [])) {
      try {
        cb(payload);
      } catch (e) {
        console.error(e);
      }
    }
  });
  async function invoke(cmd, args) {
    let body;
    try {
      body = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      throw String(e && e.message ? e.message : e);
    }
    await opened;
    const answer = await (await fetch("/__invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    })).json();
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  function listen(event, cb) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(cb);
    return () => {
      set.delete(cb);
    };
  }
  Object.defineProperty(window, "__VELMORA__", {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
  });
})();
)js";

constexpr std::string_view kWindowActions[] = {"minimize", "toggle_maximize", "close",
                                               "start_dragging"};

int usage() {
  std::fputs(
      "usage: velmora-bridge [--port N] [--shop-origin URL] [--ca-file PATH] [--no-setup]\n"
      "                      [--no-channel] [--pick-folder PATH]... [--tray-host]\n"
      "                      [--updater-exe PATH] [--print-csp]\n"
      "                      [--download-host-address ADDRESS:PORT] [--manual-clock]\n"
      "                      [--code-signing-ca PATH]... [--program-file PATH]\n"
      "                      [-- PROGRAM ARGS...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vm::StartupConfig config = vm::built_in_config();
  std::vector<std::string> program_args{argv[0]};
  int port = 0;
  bool run_setup = true;
  bool channel = true;
  bool print_csp = false;
  bool manual_clock = false;
  bool tray_host = false;
  std::string updater_exe;
  std::vector<vm::platform::ScriptedFolderPicker::Answer> picks;
  std::vector<std::filesystem::path> code_signing_cas;
  std::optional<std::filesystem::path> signed_program_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      try {
        port = std::stoi(argv[++i]);
      } catch (...) {
        return usage();
      }
      if (port < 0 || port > 65535) return usage();
    } else if (arg == "--shop-origin" && i + 1 < argc) {
      config.shop_url = argv[++i];
    } else if (arg == "--ca-file" && i + 1 < argc) {
      config.extra_ca_file = argv[++i];
    } else if (arg == "--download-host-address" && i + 1 < argc) {
      config.download_host_address = argv[++i];
    } else if (arg == "--manual-clock") {
      manual_clock = true;
    } else if (arg == "--code-signing-ca" && i + 1 < argc) {
      code_signing_cas.emplace_back(argv[++i]);
    } else if (arg == "--program-file" && i + 1 < argc) {
      signed_program_file = std::filesystem::path(argv[++i]);
    } else if (arg == "--no-setup") {
      run_setup = false;
    } else if (arg == "--no-channel") {
      channel = false;
    } else if (arg == "--tray-host") {
      tray_host = true;
    } else if (arg == "--updater-exe" && i + 1 < argc) {
      updater_exe = argv[++i];
    } else if (arg == "--print-csp") {
      print_csp = true;
    } else if (arg == "--pick-folder" && i + 1 < argc) {
      const std::string folder = argv[++i];
      picks.emplace_back(folder.empty() ? std::optional<std::filesystem::path>()
                                        : std::optional<std::filesystem::path>(folder));
    } else if (arg == "--") {
      program_args.insert(program_args.end(), argv + i + 1, argv + argc);
      break;
    } else {
      return usage();
    }
  }

  // The policy the program's own window serves: no command-channel origin.
  const std::string program_csp =
      vm::content_security_policy(config.shop_url, vm::kAvatarServiceOrigin, "");
  if (print_csp) {
    std::puts(program_csp.c_str());
    return 0;
  }

  // SIGTERM and SIGINT are taken by a thread of their own (blocked everywhere else).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Lines out;
  EventHub hub;
  Record record;
  BridgeShell shell(out, hub, record, tray_host);
  RecordingOpener opener(out, record);
  vm::platform::ScriptedFolderPicker picker(
      std::move(picks), [&](const vm::platform::FolderPickRequest& request) {
        Json shown = Json::object();
        shown["title"] = request.title;
        shown["start"] = request.start ? Json(request.start->string()) : Json(nullptr);
        out.write({{"folder_picker", shown}});
        record.add(record.folder_picker, shown);
      });

  std::optional<vm::platform::LinuxAuthenticode> authenticode;
  std::unique_ptr<vm::AppState> state;
  std::unique_ptr<vm::Runtime> runtime;
  std::unique_ptr<vm::App> app;
  vm::platform::UpdaterSettings updater;
  if (channel) {
    auto context = vm::create_generated_context(config.shop_url, config.extra_ca_file);
    if (!context) {
      std::fprintf(stderr, "velmora-bridge: %s\n", context.error().c_str());
      return 1;
    }
    updater =
        harness::test_updater_settings(*context, config.shop_url, {}, updater_exe, program_args);
    vm::begin_startup(program_args);
    state = vm::build_startup_state(config);
    updater.trust_store = state->http_client->trust_store();
    runtime = std::make_unique<vm::Runtime>();
    if (manual_clock) runtime->use_manual_clock();
    vm::Platform platform{.shell = &shell, .opener = &opener, .folder_picker = &picker};
    platform.prepare_updater = [&updater] { return vm::prepare_shared_updater(updater); };
    // Program signatures: the system's roots plus the test code-signing CAs given.
    if (!code_signing_cas.empty()) {
      authenticode.emplace(std::move(code_signing_cas));
      platform.authenticode = &*authenticode;
    }
    platform.signed_program_file = signed_program_file;
    platform.args = program_args;
    app = std::make_unique<vm::App>(*state, *runtime, std::move(platform));
    if (run_setup) shell.run_on_main([&] { vm::setup_app(*app, program_args); });
  }

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(24); };
  if (port == 0) {
    port = server.bind_to_any_port(kHost);
  } else if (!server.bind_to_port(kHost, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "velmora-bridge: cannot listen on %s\n", kHost);
    return 1;
  }
  const std::string origin = "http://" + std::string(kHost) + ":" + std::to_string(port);
  const std::string csp =
      channel ? vm::content_security_policy(config.shop_url, vm::kAvatarServiceOrigin, origin)
              : program_csp;

  const auto common_headers = [&](httplib::Response& res) {
    res.set_header("Content-Security-Policy", csp);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-cache");
  };

  server.Get(R"(/(index\.html)?)", [&](const httplib::Request&, httplib::Response& res) {
    const vm::assets::Asset* asset = vm::asset_for_path("/index.html");
    if (asset == nullptr) {
      res.status = 404;
      return;
    }
    std::string html(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    if (channel) {
      // A classic script in the head runs before the (deferred) module bundle.
      const std::string tag = "<script src=\"/__bridge/channel.js\"></script>";
      const auto at = html.find("<script");
      html.insert(at == std::string::npos ? html.find("</head>") : at, tag);
    }
    common_headers(res);
    res.set_content(html, std::string(asset->mime));
  });
  server.Get(R"(/assets/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const vm::assets::Asset* asset = vm::asset_for_path(req.path);
    common_headers(res);
    if (asset == nullptr) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size(),
                    std::string(asset->mime).c_str());
  });

  if (channel) {
    server.Get("/__bridge/channel.js", [&](const httplib::Request&, httplib::Response& res) {
      common_headers(res);
      res.set_content(std::string(kChannelScript), "text/javascript; charset=utf-8");
    });

    server.Post("/__invoke", [&](const httplib::Request& req, httplib::Response& res) {
      // Only our own page may call: a page of another origin is refused even on loopback.
      if (req.has_header("Origin") && req.get_header_value("Origin") != origin) {
        res.status = 403;
        res.set_content("not allowed", "text/plain; charset=utf-8");
        return;
      }
      auto reply = std::make_shared<BridgeReply>();
      auto answer = reply->answer();
      auto request = vm::json::parse_strict(req.body);
      if (!request || !request->is_object() || !request->contains("cmd") ||
          !(*request)["cmd"].is_string()) {
        reply->refuse("a call must be the JSON text {\"cmd\",\"args\"}");
      } else {
        std::string name = (*request)["cmd"].get<std::string>();
        Json args = request->value("args", Json::object());
        if (args.is_null()) args = Json::object();
        if (name == "__window") {
          const Json* action =
              args.is_object() && args.contains("action") ? &args["action"] : nullptr;
          bool known = false;
          if (action != nullptr && action->is_string()) {
            for (std::string_view a : kWindowActions) known = known || *action == a;
          }
          if (known) {
            out.write({{"window_action", *action}});
            record.add(record.window, *action);
            reply->ok(nullptr);
          } else {
            reply->refuse("unknown window action");
          }
        } else {
          // As in the program: every call reaches the dispatcher on the main thread.
          shell.run_on_main([&app_ref = *app, name = std::move(name), args = std::move(args),
                             reply]() mutable {
            vm::invoke_handler(app_ref, vm::CommandCall{std::move(name), std::move(args), reply});
          });
        }
      }
      res.set_content(answer.get(), "application/json");
    });

    server.Get("/__events", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      auto position = std::make_shared<std::size_t>(hub.end());
      auto greeted = std::make_shared<bool>(false);
      res.set_chunked_content_provider(
          "text/event-stream", [&, position, greeted](std::size_t, httplib::DataSink& sink) {
            if (!*greeted) {
              *greeted = true;
              const std::string hello = ": connected\n\n";
              return sink.write(hello.data(), hello.size());
            }
            if (hub.stopping()) return false;
            for (const std::string& text : hub.next(*position, std::chrono::seconds(10))) {
              const std::string frame = "data: " + text + "\n\n";
              if (!sink.write(frame.data(), frame.size())) return false;
              ++*position;
            }
            const std::string ping = ": ping\n\n";
            return !hub.stopping() && sink.is_writable() && sink.write(ping.data(), ping.size());
          });
    });

    server.Post("/__bridge/tray-host", [&](const httplib::Request& req, httplib::Response& res) {
      auto body = vm::json::parse_strict(req.body);
      if (!body || !body->is_object() || !body->contains("present") ||
          !(*body)["present"].is_boolean()) {
        res.status = 400;
        res.set_content("the body must be {\"present\": true or false}",
                        "text/plain; charset=utf-8");
        return;
      }
      // Tray calls run on the main thread; answer once the change is made.
      std::promise<void> done;
      shell.run_on_main([&, present = (*body)["present"].get<bool>()] {
        shell.scripted_tray().set_host_present(present);
        done.set_value();
      });
      done.get_future().wait();
      res.set_content("{\"ok\":true}", "application/json");
    });

    server.Get("/__bridge/log", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(vm::json::dump_compact(record.snapshot()), "application/json");
    });

    // What the desktop does rather than the page: a page may not call it.
    server.Post("/__bridge/second-start", [&](const httplib::Request& req, httplib::Response& res) {
      auto request = vm::json::parse_strict(req.body);
      if (req.has_header("Origin") || !request || !request->is_object() ||
          !request->contains("args") || !(*request)["args"].is_array()) {
        res.status = 400;
        res.set_content("a second start is {\"args\":[...]}", "text/plain; charset=utf-8");
        return;
      }
      std::vector<std::string> args;
      for (const auto& a : (*request)["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
      auto handled = std::make_shared<std::promise<void>>();
      auto done = handled->get_future();
      shell.run_on_main([&app_ref = *app, args = std::move(args), handled] {
        vm::on_second_instance(app_ref, args, std::string());
        handled->set_value();
      });
      done.wait();
      res.set_content("{}", "application/json");
    });
  }

  std::thread http([&] { server.listen_after_bind(); });
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    hub.stop();
    server.stop();
    shell.stop();
  });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  out.write({{"listening", origin}});

  const int code = shell.run();
  // The program ends with its loop; tasks still waiting on the network are not waited for.
  http.detach();
  waiter.detach();
  std::fflush(nullptr);
  std::_Exit(code);
}
