/*
 * Stands in for the program's window shell, tray and opener in tests by writing each call as one
 * JSON line to standard output through a shared LineWriter. HeadlessShell keeps a queue of work
 * under its mutex: run_on_main, wake and exit add to it or set the exit flag and notify the
 * condition variable, and run drains it on the calling thread. ScriptedTray owns the icons it
 * builds and turns scripted clicks, hovers and menu choices into calls to each icon's handlers.
 * test_updater_settings points the updater at test feeds and a test executable.
 */
#include "harness/headless_shell.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/json_read.hpp"
#include "lib/run.hpp"

namespace harness {

void LineWriter::write(const nlohmann::ordered_json& line) {
  // The line is serialised before the lock is taken, so only the write and flush are held under
  // it; flushing after each line lets a reader see it at once.
  const std::string text = vm::json::dump_compact(line) + "\n";
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::expected<void, std::string> HeadlessShell::emit(std::string_view event,
                                                     const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = event;
  line["payload"] = payload;
  // When the event left the program, so tests can check event pacing without depending on when
  // their reader got round to the line.
  line["at_us"] = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  out_.write(line);
  return {};
}

void HeadlessShell::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void HeadlessShell::wake() {
  // An empty function is enough, because run checks `done` after every piece of work, so this only
  // makes the loop re-evaluate `done`.
  run_on_main([] {});
}

void HeadlessShell::action(const char* name) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["window"] = name;
  out_.write(line);
}

void HeadlessShell::show() {
  // The visibility and minimised flags only record what was last asked; is_visible and
  // is_minimized hand them back and never fail.
  visible_ = true;
  action("show");
}
void HeadlessShell::hide() {
  visible_ = false;
  action("hide");
}
void HeadlessShell::minimize() {
  minimized_ = true;
  action("minimize");
}
void HeadlessShell::unminimize() {
  minimized_ = false;
  action("unminimize");
}
void HeadlessShell::set_focus() {
  action("focus");
}
std::expected<bool, std::string> HeadlessShell::is_visible() {
  return visible_;
}
std::expected<bool, std::string> HeadlessShell::is_minimized() {
  return minimized_;
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so run's wait predicate sees it; notifying afterwards ends a wait that
    // has an empty queue.
    exit_requested_ = true;
    exit_code_ = code;
  }
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["window"] = "exit";
  line["code"] = code;
  out_.write(line);
  cv_.notify_one();
}

void HeadlessShell::run(const std::function<bool()>& done) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // The predicate also covers spurious wake-ups. Exit is checked before the queue, so once
      // exit is called any work still queued is dropped.
      cv_.wait(lock, [&] { return !queue_.empty() || exit_requested_; });
      if (exit_requested_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so the work may itself call run_on_main without deadlocking on the
    // non-recursive mutex.
    work();
    if (done()) return;
  }
}

namespace {

using vm::platform::TrayIconEvent;
using vm::platform::TrayMenuEntry;

constexpr const char* kNoTray = "no system tray is available";

nlohmann::ordered_json tray_line(std::string_view what, std::string_view id) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["tray"] = what;
  line["id"] = id;
  return line;
}

}  // namespace

class ScriptedTray::Icon final : public vm::platform::TrayIcon {
 public:
  Icon(ScriptedTray& tray, vm::platform::TrayIconSpec spec) : tray_(tray), spec_(std::move(spec)) {}

  std::expected<void, std::string> set_visible(bool visible) override {
    // Only showing needs a host; hiding always succeeds and is reported.
    if (visible && !tray_.host_present()) return std::unexpected(kNoTray);
    visible_ = visible;
    tray_.out_.write(tray_line(visible ? "show" : "hide", spec_.id));
    return {};
  }

  const vm::platform::TrayIconSpec& spec() const { return spec_; }
  bool visible() const { return visible_; }

  void deliver(TrayIconEvent::Kind kind, TrayIconEvent::Button button) {
    if (spec_.on_icon) spec_.on_icon(TrayIconEvent{kind, button});
  }

 private:
  ScriptedTray& tray_;
  vm::platform::TrayIconSpec spec_;
  // Icons start visible, so a freshly built icon can be clicked at once.
  bool visible_ = true;
};

ScriptedTray::ScriptedTray(LineWriter& out, bool host_present)
    : out_(out), host_present_(host_present) {}

ScriptedTray::~ScriptedTray() = default;

// Returns the first icon with that id, hidden or not; a later icon with the same id is never
// found.
vm::platform::TrayIcon* ScriptedTray::find(std::string_view id) {
  for (const auto& icon : icons_) {
    if (icon->spec().id == id) return icon.get();
  }
  return nullptr;
}

std::expected<vm::platform::TrayIcon*, std::string> ScriptedTray::build(
    vm::platform::TrayIconSpec spec) {
  // Without a host nothing is built or reported, and the caller gets the no-tray message.
  if (!host_present_) return std::unexpected(kNoTray);
  nlohmann::ordered_json line = tray_line("build", spec.id);
  line["tooltip"] = spec.tooltip;
  nlohmann::ordered_json menu = nlohmann::ordered_json::array();
  for (const TrayMenuEntry& entry : spec.menu) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
      item["separator"] = true;
    } else {
      item["id"] = entry.id;
      item["text"] = entry.text;
    }
    menu.push_back(std::move(item));
  }
  line["menu"] = std::move(menu);
  line["menu_on_left_click"] = spec.menu_on_left_click;
  line["default_window_icon"] = spec.default_window_icon;
  // The vector holds unique_ptrs, so growing it does not move the icons already handed out.
  icons_.push_back(std::make_unique<Icon>(*this, std::move(spec)));
  out_.write(line);
  return icons_.back().get();
}

// Stops at the first icon with that id: if that one is hidden, the caller gets nullptr even when a
// later icon with the same id is visible.
ScriptedTray::Icon* ScriptedTray::visible_icon(std::string_view id) {
  for (const auto& icon : icons_) {
    if (icon->spec().id == id) {
      if (icon->visible()) return icon.get();
      ignored("the tray icon is hidden");
      return nullptr;
    }
  }
  ignored("there is no such tray icon");
  return nullptr;
}

void ScriptedTray::ignored(std::string_view reason) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["tray"] = "ignored";
  line["reason"] = reason;
  out_.write(line);
}

// A left double click delivers Press, Release, Press, DoubleClick, Release, in that order, to the
// icon's handler.
void ScriptedTray::click(std::string_view id, TrayIconEvent::Button button, bool double_click) {
  Icon* icon = visible_icon(id);
  if (icon == nullptr) return;
  using Kind = TrayIconEvent::Kind;
  icon->deliver(Kind::Press, button);
  icon->deliver(Kind::Release, button);
  if (double_click) {
    icon->deliver(Kind::Press, button);
    icon->deliver(Kind::DoubleClick, button);
    icon->deliver(Kind::Release, button);
  }
  // A right click opens the menu. A left click opens it only when the spec asks for that, and a
  // middle or other button never does.
  const bool opens_menu =
      button == TrayIconEvent::Button::Right ||
      (button == TrayIconEvent::Button::Left && icon->spec().menu_on_left_click);
  // A handler may have hidden the icon meanwhile; a hidden icon shows no menu.
  if (opens_menu && icon->visible()) out_.write(tray_line("menu", id));
}

void ScriptedTray::hover(std::string_view id) {
  Icon* icon = visible_icon(id);
  if (icon == nullptr) return;
  icon->deliver(TrayIconEvent::Kind::Enter, TrayIconEvent::Button::None);
  icon->deliver(TrayIconEvent::Kind::Move, TrayIconEvent::Button::None);
  icon->deliver(TrayIconEvent::Kind::Leave, TrayIconEvent::Button::None);
}

// Only Item entries match, so a separator's id is never chosen. When the item exists but has no
// on_menu handler, nothing happens and no ignored line is written.
void ScriptedTray::choose(std::string_view id, std::string_view item) {
  Icon* icon = visible_icon(id);
  if (icon == nullptr) return;
  for (const TrayMenuEntry& entry : icon->spec().menu) {
    if (entry.kind == TrayMenuEntry::Kind::Item && entry.id == item) {
      if (icon->spec().on_menu) icon->spec().on_menu(entry.id);
      return;
    }
  }
  ignored("the tray menu has no such item");
}

std::expected<void, std::string> RecordingOpener::open(const std::string& target) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["opened"] = target;
  out_.write(line);
  return {};
}

vm::platform::UpdaterSettings test_updater_settings(const vm::GeneratedContext& context,
                                                    const std::string& shop_url,
                                                    std::vector<std::string> endpoints,
                                                    const std::string& executable,
                                                    const std::vector<std::string>& args,
                                                    bool own_executable) {
  vm::platform::UpdaterSettings updater = vm::updater_settings(context, args);
  updater.endpoints = endpoints.empty()
                          ? std::vector<std::string>{shop_url + "/download/latest.json",
                                                     shop_url + "/shop-manager/latest.json"}
                          : std::move(endpoints);
  // With own_executable the executable chosen by updater_settings is kept as it is.
  if (!own_executable) {
    updater.executable = executable.empty() ? std::filesystem::path("/nonexistent/velmora-manager")
                                            : std::filesystem::path(executable);
  }
  // Only the output streams: a reader thread may hold standard input's lock while it waits.
  updater.before_exit = [] {
    // Flushes the C++ stream first, then the C streams, so output buffered in either reaches the
    // reader before the new program replaces this one.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
  };
  return updater;
}

}  // namespace harness
