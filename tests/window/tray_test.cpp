// The real program's tray icon under a private Xvfb, with `trayer` as the system-tray host: the
// icon embeds, closing the window hides it into the tray, a left click on the icon and the menu's
// Open item bring it back, and the menu's Quit item ends the program with 0. Without a tray host
// the program warns and closing the window ends it. With a StatusNotifierWatcher on a private
// session bus (the tray of KDE Plasma and GNOME's AppIndicator extension) and no X11 tray host,
// the icon registers with the watcher and its menu, led by "Open", brings the window back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/harness_client.hpp"
#include "support/temp_dir.hpp"
#include "window/offline.hpp"
#include "window/x_display.hpp"

namespace vm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Velmora Manager";

class TrayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<Xvfb>();
    x_ = std::make_unique<XClient>(xvfb_->display());
    fs::create_directories(tmp_ / "run");
    fs::permissions(tmp_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    write_file(folders_.settings_file(), R"({"close_to_tray": true})");
  }

  HarnessOptions program() const {
    HarnessOptions o;
    o.executable = VELMORA_MANAGER_PATH;
    o.env = folders_.env();
    o.env.emplace_back("DISPLAY", xvfb_->display());
    o.env.emplace_back("XDG_RUNTIME_DIR", (tmp_ / "run").string());
    o.env.emplace_back("GDK_BACKEND", "x11");
    // No session bus unless a test starts one, so that no desktop's own tray is ever found.
    o.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "no-bus").string());
    o.env.emplace_back("NO_AT_BRIDGE", "1");
    o.unset_env = UserFolders::unset_env();
    o.unset_env.push_back("WAYLAND_DISPLAY");
    o.timeout = 60s;
    return offline(std::move(o));
  }

  void start_tray_host() {
    trayer_ = std::make_unique<Child>(
        xvfb_->display(),
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "32", "--SetDockType", "false"});
    ASSERT_TRUE(poll([&] { return x_->selection_has_owner("_NET_SYSTEM_TRAY_S0"); }, 20s))
        << "trayer did not take the system-tray selection";
  }

  // Runs xdotool against the test's display and waits for it.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child tool(xvfb_->display(), std::move(args));
    ASSERT_EQ(tool.wait(), 0);
  }

  static bool poll(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  // The main window on screen. The program's other top-level windows (the menu, the tooltip) carry
  // the application's name as their title too, but not the normal window type.
  std::optional<WindowInfo> viewable_main_window() {
    for (const WindowInfo& w : x_->find_windows(kTitle)) {
      if (w.viewable && x_->window_type(w.id) == "_NET_WM_WINDOW_TYPE_NORMAL") return w;
    }
    return std::nullopt;
  }
  bool main_window_viewable() { return viewable_main_window().has_value(); }

  // The program's icon: a window of the program inside another client's window (the tray
  // host's panel).
  std::optional<WindowInfo> tray_icon() {
    for (const WindowInfo& top : x_->top_level_windows()) {
      if (!top.viewable || x_->instance_name(top.id) == "velmora-manager") continue;
      for (const WindowInfo& w : x_->descendants(top.id)) {
        if (w.viewable && w.width >= 8 && w.height >= 8 &&
            x_->instance_name(w.id) == "velmora-manager") {
          return w;
        }
      }
    }
    return std::nullopt;
  }

  // A popup menu on screen (not the icon's tooltip).
  bool menu_open() {
    for (const WindowInfo& w : x_->top_level_windows()) {
      if (w.viewable && x_->window_type(w.id) == "_NET_WM_WINDOW_TYPE_POPUP_MENU") return true;
    }
    return false;
  }

  void click_icon(const WindowInfo& icon, const std::string& button) {
    xdotool({"mousemove", std::to_string(icon.x + icon.width / 2),
             std::to_string(icon.y + icon.height / 2), "click", button});
  }

  // Closes the main window as a window manager would and waits until it is hidden.
  void close_into_tray() {
    const auto window = viewable_main_window();
    ASSERT_TRUE(window);
    x_->request_close(window->id);
    ASSERT_TRUE(poll([&] { return !main_window_viewable(); }, 20s)) << "the window stayed";
  }

  // Opens the icon's menu with a right click and picks an item with the keyboard.
  void choose_from_menu(const WindowInfo& icon, std::vector<std::string> keys) {
    click_icon(icon, "3");
    ASSERT_TRUE(poll([&] { return menu_open(); }, 20s)) << "no menu opened";
    EXPECT_FALSE(main_window_viewable());  // a right click does not bring the window back
    keys.insert(keys.begin(), "key");
    xdotool(keys);
  }

  std::string log_text() const {
    std::error_code ec;
    return fs::exists(folders_.log_file(), ec) ? read_file(folders_.log_file()) : std::string();
  }

  // The log's warnings, but for the start's update check and "start" report: the program runs
  // offline here, so neither its built-in update feed nor its shop can be reached.
  std::string warnings_but_the_update_check() const {
    std::string out;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("WARN") != std::string::npos &&
          line.find("update check failed:") == std::string::npos &&
          line.find("report: start not sent:") == std::string::npos) {
        out += line + "\n";
      }
    }
    return out;
  }

  TempDir tmp_;
  UserFolders folders_{tmp_.path() / "user"};
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<Child> trayer_;
};

TEST_F(TrayWindowTest, ClosingHidesIntoTheTrayAndTheIconOrItsMenuBringsTheWindowBack) {
  start_tray_host();
  HarnessClient app(program());
  ASSERT_TRUE(x_->wait_for_viewable(kTitle, 30s)) << app.stderr_text();
  std::optional<WindowInfo> icon;
  ASSERT_TRUE(poll([&] { return (icon = tray_icon()).has_value(); }, 20s))
      << "the icon was not embedded in the tray";

  // Close: the window hides and the program keeps running.
  close_into_tray();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(main_window_viewable());

  // A left click on the icon shows it again.
  click_icon(*icon, "1");
  EXPECT_TRUE(poll([&] { return main_window_viewable(); }, 20s)) << "the icon did not show it";

  // The menu's first item, "Open Velmora Manager", shows it again.
  close_into_tray();
  choose_from_menu(*icon, {"Down", "Return"});
  EXPECT_TRUE(poll([&] { return main_window_viewable(); }, 20s)) << "Open did not show it";

  // Its last item, after the separator, is "Quit": the program ends with 0 from the tray.
  close_into_tray();
  choose_from_menu(*icon, {"Down", "Down", "Return"});
  EXPECT_EQ(app.close_input_and_wait(30s), 0) << app.stderr_text();
  EXPECT_EQ(warnings_but_the_update_check(), "") << log_text();
}

TEST_F(TrayWindowTest, WithoutATrayHostTheProgramWarnsAndClosingEndsIt) {
  HarnessClient app(program());
  auto window = x_->wait_for_viewable(kTitle, 30s);
  ASSERT_TRUE(window) << app.stderr_text();
  x_->request_close(window->id);
  EXPECT_EQ(app.close_input_and_wait(30s), 0) << app.stderr_text();
  EXPECT_NE(log_text().find("WARN  the tray icon could not be added: no system tray is available"),
            std::string::npos)
      << log_text();
}

// A private session bus run by `dbus-run-session` with our minimal StatusNotifierWatcher in it.
// The bus listens on a socket file (not an abstract one), so the program in its own network
// namespace reaches it too, and lets in a peer whose user id a user namespace changed.
class SessionBusWithWatcher {
 public:
  explicit SessionBusWithWatcher(const fs::path& dir) {
    fs::create_directories(dir / "sockets");
    const fs::path config = dir / "session.conf";
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:dir=" +
            (dir / "sockets").string() +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <auth>ANONYMOUS</auth>\n"
            "  <allow_anonymous/>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    HarnessOptions o;
    o.executable = "/usr/bin/dbus-run-session";
    o.harness_args = {"--config-file=" + config.string(), "--", VELMORA_SNI_WATCHER_PATH};
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};
    o.timeout = 60s;
    watcher_ = std::make_unique<HarnessClient>(std::move(o));
    const auto ready = watcher_->wait_for_line([](const Json& l) { return l.contains("ready"); });
    if (!ready) throw std::runtime_error("the watcher did not start: " + watcher_->stderr_text());
    address_ = (*ready)["bus"].get<std::string>();
  }

  const std::string& address() const { return address_; }
  HarnessClient& watcher() { return *watcher_; }

  // Sends a request and waits for its answer line (the first line with `key` or "error"). The
  // watcher gives each of its calls to the item a minute.
  Json ask(const std::string& request, const std::string& key) {
    const std::size_t from = watcher_->lines().size();
    watcher_->send_line(request);
    const auto line = watcher_->wait_for_line(
        [&](const Json& l) { return l.contains(key) || l.contains("error"); }, 150s, from);
    if (!line) throw std::runtime_error("no answer to " + request);
    return *line;
  }

 private:
  std::unique_ptr<HarnessClient> watcher_;
  std::string address_;
};

TEST_F(TrayWindowTest, WhereAStatusNotifierWatcherRunsTheIconRegistersThereWithOpenFirstInItsMenu) {
  SessionBusWithWatcher bus(tmp_ / "bus");
  HarnessOptions o = program();
  for (auto& [name, value] : o.env) {
    if (name == "DBUS_SESSION_BUS_ADDRESS") value = bus.address();
  }
  HarnessClient app(std::move(o));
  ASSERT_TRUE(x_->wait_for_viewable(kTitle, 30s)) << app.stderr_text();
  const auto registered =
      bus.watcher().wait_for_line([](const Json& l) { return l.contains("registered"); }, 30s);
  ASSERT_TRUE(registered) << "the icon did not register: " << app.stderr_text();
  EXPECT_FALSE(tray_icon());  // and no XEmbed icon was made besides

  const Json item = bus.ask("item", "item");
  ASSERT_TRUE(item.contains("item")) << item.dump();
  EXPECT_EQ(item["item"]["Title"], kTitle) << item.dump();
  EXPECT_EQ(item["item"]["Status"], "Active") << item.dump();
  EXPECT_NE(item["item"]["Menu"], "") << item.dump();

  // The menu is exported as the host reads it: "Open Velmora Manager", a separator, "Quit".
  Json menu;
  ASSERT_TRUE(poll(
      [&] {
        menu = bus.ask("menu", "menu");
        return menu.contains("menu") && menu["menu"].size() == 3;
      },
      20s))
      << menu.dump();
  EXPECT_EQ(menu["menu"][0]["label"], "Open Velmora Manager") << menu.dump();
  EXPECT_EQ(menu["menu"][0]["enabled"], true) << menu.dump();
  EXPECT_EQ(menu["menu"][1]["type"], "separator") << menu.dump();
  EXPECT_EQ(menu["menu"][2]["label"], "Quit") << menu.dump();

  // Close: the window hides into the tray. The host's click on "Open" brings it back.
  close_into_tray();
  const std::string open = std::to_string(menu["menu"][0]["id"].get<int>());
  const Json clicked = bus.ask("click " + open, "clicked");
  ASSERT_TRUE(clicked.contains("clicked")) << clicked.dump();
  EXPECT_TRUE(poll([&] { return main_window_viewable(); }, 20s)) << "Open did not show it";

  // "Quit" ends the program with 0. The program ends as soon as its loop does, and may be gone
  // before its bus connection's own thread has sent its answer to the click; so the host sends
  // this one with no answer asked for, and the program's end is what shows it was taken.
  close_into_tray();
  const std::string quit = std::to_string(menu["menu"][2]["id"].get<int>());
  const Json sent = bus.ask("send-click " + quit, "sent");
  ASSERT_TRUE(sent.contains("sent")) << sent.dump();
  EXPECT_EQ(app.close_input_and_wait(60s), 0) << app.stderr_text();
  EXPECT_EQ(warnings_but_the_update_check(), "") << log_text();
}

}  // namespace
}  // namespace vm::test
