#pragma once
// The harness's window shell: no window, every call reported as a JSON line, and a main loop
// that runs queued work on the thread that calls `run`.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "platform/opener.hpp"
#include "platform/tray.hpp"
#include "platform/updater.hpp"
#include "platform/window_shell.hpp"

namespace harness {

// Writes whole JSON lines to standard output; safe from any thread.
class LineWriter {
 public:
  void write(const nlohmann::ordered_json& line);

 private:
  std::mutex mutex_;
};

// The harness's notification area. Whether a system-tray host runs is scripted: without one,
// building an icon or showing it fails with "no system tray is available", as on a desktop without
// a tray. What happens to the icons is reported as {"tray":...} lines; the control lines of the
// harness click an icon and choose its menu items.
class ScriptedTray final : public vm::platform::Tray {
 public:
  ScriptedTray(LineWriter& out, bool host_present);
  ~ScriptedTray() override;

  vm::platform::TrayIcon* find(std::string_view id) override;
  std::expected<vm::platform::TrayIcon*, std::string> build(
      vm::platform::TrayIconSpec spec) override;

  void set_host_present(bool present) { host_present_ = present; }
  bool host_present() const { return host_present_; }

  // What the user does to the visible icon `id`: a click (press and release; a double click adds
  // a second press reported as a double click and its release), the pointer passing over it, or
  // choosing a menu item by its id. A right click (or a left one, when the icon's menu opens on
  // it) then opens the menu ({"tray":"menu"}). Refused with {"tray":"ignored","reason":...} when
  // there is no such visible icon or item.
  void click(std::string_view id, vm::platform::TrayIconEvent::Button button, bool double_click);
  void hover(std::string_view id);
  void choose(std::string_view id, std::string_view item);

 private:
  class Icon;
  Icon* visible_icon(std::string_view id);
  void ignored(std::string_view reason);

  LineWriter& out_;
  bool host_present_;
  std::vector<std::unique_ptr<Icon>> icons_;
};

class HeadlessShell final : public vm::platform::WindowShell, public vm::platform::TrayHost {
 public:
  explicit HeadlessShell(LineWriter& out, bool tray_host = false)
      : out_(out), tray_(out, tray_host) {}

  std::expected<void, std::string> emit(std::string_view event,
                                        const nlohmann::ordered_json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  bool has_main_window() override { return true; }
  void show() override;
  void hide() override;
  void minimize() override;
  void unminimize() override;
  void set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  std::expected<bool, std::string> is_minimized() override;
  void exit(int code) override;

  vm::platform::Tray& tray() override { return tray_; }
  ScriptedTray& scripted_tray() { return tray_; }

  // Runs queued work until `done` answers true (checked after every piece of work and on wake-up).
  void run(const std::function<bool()>& done);
  // Wakes the loop so it re-checks `done`.
  void wake();
  int exit_code() const { return exit_code_; }
  // True once `exit` was called (the window closed or the program asked to end).
  bool exit_requested() {
    std::lock_guard lock(mutex_);
    return exit_requested_;
  }

 private:
  void action(const char* name);

  LineWriter& out_;
  ScriptedTray tray_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool visible_ = false;
  bool minimized_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
};

// Reports what would be opened instead of starting a browser or file manager.
class RecordingOpener final : public vm::platform::Opener {
 public:
  explicit RecordingOpener(LineWriter& out) : out_(out) {}
  std::expected<void, std::string> open(const std::string& target) override;

 private:
  LineWriter& out_;
};

// The updater of a test program: the update feed at the shop origin's two paths (or at
// `endpoints` when any are given), and an install that replaces `executable` (empty: a path that
// does not exist, so every install is refused), or with `own_executable` the test program's own
// file, resolved now as the program resolves its own. The standard output is flushed before the
// new program starts in the test program's place.
vm::platform::UpdaterSettings test_updater_settings(const vm::GeneratedContext& context,
                                                    const std::string& shop_url,
                                                    std::vector<std::string> endpoints,
                                                    const std::string& executable,
                                                    const std::vector<std::string>& args,
                                                    bool own_executable = false);

}  // namespace harness
