// The real program's window under a private Xvfb: its size and place, the embedded page and its
// command channel, the page's confinement, a second start, closing, and the folder dialog.
//
// `velmora-manager` is the program as shipped. `velmora-manager-probe` is the same program with
// the window tests' build of the shell, which runs a probe script in the page and prints what the
// page posts back, one JSON line each.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
constexpr int kWidth = 1560;
constexpr int kHeight = 960;
constexpr Rgb kBackground{0x0a, 0x09, 0x11};
// How long a step may take before the test gives up on it. Generous: on a busy two-core machine
// starting the program and its web process alone can take most of a minute.
constexpr auto kDeadline = std::chrono::seconds(120);

// A TCP listener on 127.0.0.1 that counts the connections made to it.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            ++accepted_;
            ::close(c);
          }
        }
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The logo's mark, in the accent gradient, at the left of the masthead.
bool has_logo_mark(const XClient::Image& image) {
  for (int y = 19; y < 53; ++y) {
    for (int x = 22; x < 60; ++x) {
      const Rgb p = image.at(x, y);
      if (p.r > 200 && p.g < 170 && p.b < 170) return true;
    }
  }
  return false;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<Xvfb>();
    x_ = std::make_unique<XClient>(xvfb_->display());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  }

  fs::path runtime_dir() const { return tmp_ / "run"; }

  HarnessOptions program(std::vector<std::string> args = {}, bool probe = false) {
    HarnessOptions o;
    o.executable = probe ? VELMORA_PROBE_PATH : VELMORA_MANAGER_PATH;
    if (probe) {
      o.harness_args = {"--probe-script", (tmp_ / "probe.js").string()};
    }
    o.harness_args.insert(o.harness_args.end(), args.begin(), args.end());
    o.env = folders_.env();
    o.env.emplace_back("DISPLAY", xvfb_->display());
    o.env.emplace_back("XDG_RUNTIME_DIR", runtime_dir().string());
    o.env.emplace_back("GDK_BACKEND", "x11");
    o.unset_env = UserFolders::unset_env();
    o.unset_env.push_back("WAYLAND_DISPLAY");
    o.timeout = kDeadline;
    return offline(std::move(o));
  }

  void write_probe(std::string_view script) { write_file(tmp_ / "probe.js", script); }

  std::string log_text() const {
    std::error_code ec;
    return fs::exists(folders_.log_file(), ec) ? read_file(folders_.log_file()) : std::string();
  }

  static std::function<bool(const Json&)> step(std::string name) {
    return [name = std::move(name)](const Json& line) {
      return line.is_object() && line.contains("step") && line["step"] == name;
    };
  }

  int viewable_windows() {
    int n = 0;
    for (const WindowInfo& w : x_->find_windows(kTitle)) n += w.viewable ? 1 : 0;
    return n;
  }

  // Captures the window until `shows` holds for its pixels or the deadline passes; answers the
  // last capture either way. The window's pixels follow the page's frames a little behind, so a
  // test that knows what the page has drawn waits for the screen to show it.
  XClient::Image capture_until(unsigned long window,
                               const std::function<bool(const XClient::Image&)>& shows,
                               std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      XClient::Image image = x_->capture(window);
      if (shows(image) || std::chrono::steady_clock::now() > end) return image;
      std::this_thread::sleep_for(50ms);
    }
  }

  static int count_of(const std::string& text, std::string_view what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir tmp_;
  UserFolders folders_{tmp_.path() / "user"};
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XClient> x_;
};

// Probe helpers shared by the page scripts: `report` posts one JSON object to the test.
constexpr std::string_view kProbePrelude = R"js(
const report = (o) => window.webkit.messageHandlers.probe.postMessage(JSON.stringify(o));
const outcome = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error,
  type: typeof error }));
const waitUntil = async (ok, ms) => {
  for (const end = Date.now() + ms; !ok(); ) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
};
)js";

TEST_F(WindowTest, OpensCentredAtItsSizeOnTheBackgroundColourAndClosesWithExitZero) {
  HarnessClient app(program());
  auto window = x_->wait_for_viewable(kTitle, kDeadline);
  ASSERT_TRUE(window) << "no viewable window titled \"" << kTitle << "\"";
  EXPECT_EQ(window->width, kWidth);
  EXPECT_EQ(window->height, kHeight);
  EXPECT_EQ(window->x, (Xvfb::kScreenWidth - kWidth) / 2);
  EXPECT_EQ(window->y, (Xvfb::kScreenHeight - kHeight) / 2);
  EXPECT_EQ(viewable_windows(), 1);

  // The page paints the window's own colour wherever nothing else is drawn: the foot of the rail.
  const XClient::Image image = capture_until(window->id, [](const XClient::Image& i) {
    return i.width == kWidth && i.height == kHeight && i.at(2, kHeight - 3) == kBackground;
  });
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  EXPECT_EQ(image.at(2, kHeight - 3), kBackground);

  // A window manager's close button: close to tray is off, so the program ends with 0.
  x_->request_close(window->id);
  EXPECT_EQ(app.close_input_and_wait(kDeadline), 0) << app.stderr_text();
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "INFO  Velmora Manager 0.2.41 starting"), 1) << log;
}

// The finished look: the masthead with its logo and window controls, the rail, and the store as
// it shows without a reachable shop, in our own faces and pictures, with no curtain left.
TEST_F(WindowTest, ShowsTheChromeTheRailAndTheStoreWithItsOwnFontsAndArt) {
  write_file(folders_.settings_file(), R"({"setup_done": true})");
  write_probe(std::string(kProbePrelude) + R"js(
(async () => {
  const until = async (ok, ms) => {
    for (const end = Date.now() + ms; !ok(); ) {
      if (Date.now() > end) return false;
      await new Promise((r) => setTimeout(r, 50));
    }
    return true;
  };
  const ready = await until(() => !document.querySelector(".curtain") &&
    document.querySelector(".shelf-head") &&
    (document.querySelector(".note") || document.querySelector(".empty")), 120000);
  // Ready to be looked at: every face loaded, every picture decoded, every entry animation ended,
  // and a frame painted after all of that (the second animation frame follows a painted one).
  await document.fonts.ready;
  await Promise.all(Array.from(document.images).map((i) => i.decode().catch(() => null)));
  await Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => null)));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const img = (sel) => { const i = document.querySelector(sel); return i ? i.naturalWidth : -1; };
  report({
    step: "look",
    ready,
    masthead: !!document.querySelector(".masthead:not(.is-hidden)"),
    controls: Array.from(document.querySelectorAll(".window-button")).map((b) => b.getAttribute("aria-label")),
    rail: Array.from(document.querySelectorAll(".rail-item .rail-label")).map((e) => e.textContent),
    logo: img(".brand-logo"),
    railLogo: img(".rail-logo"),
    hero: img(".hero-slide"),
    display: document.fonts.check('700 54px "Barlow Condensed"'),
    body: document.fonts.check('400 14px "Geist"'),
    shelf: document.querySelector(".shelf-title").textContent,
  });
})();
)js");
  HarnessClient app(program({}, true));
  auto look = app.wait_for_line(step("look"), kDeadline);
  ASSERT_TRUE(look) << app.stderr_text();
  EXPECT_EQ((*look)["ready"], true) << look->dump();
  EXPECT_EQ((*look)["masthead"], true);
  EXPECT_EQ((*look)["controls"], Json::parse(R"(["Minimize","Maximize","Close"])"));
  EXPECT_EQ((*look)["rail"], Json::parse(R"(["Store","Library","Account","Settings"])"));
  EXPECT_GT((*look)["logo"].get<int>(), 0);
  EXPECT_GT((*look)["railLogo"].get<int>(), 0);
  EXPECT_GT((*look)["hero"].get<int>(), 0);
  EXPECT_EQ((*look)["display"], true);
  EXPECT_EQ((*look)["body"], true);
  EXPECT_EQ((*look)["shelf"], "Fresh in the hangar.");

  auto window = x_->wait_for_viewable(kTitle, kDeadline);
  ASSERT_TRUE(window);

  // The hero photograph fills the store's opening: its sky and clouds (strong blue) on the
  // opening's right, where no words and no darkening gradient lie over it.
  const auto bright_pixels = [](const XClient::Image& image) {
    int bright = 0;
    for (int y = 110; y < 450; y += 10) {
      for (int x = 1220; x < 1500; x += 10) bright += image.at(x, y).b > 150 ? 1 : 0;
    }
    return bright;
  };
  // The page has said it painted its finished look; the window shows that frame once the shell
  // has drawn it.
  const XClient::Image image = capture_until(window->id, [&](const XClient::Image& i) {
    return i.width == kWidth && i.height == kHeight && has_logo_mark(i) && bright_pixels(i) > 300;
  });
  write_png(fs::path(VELMORA_ARTIFACTS_DIR) / "window-main.png", image);
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  EXPECT_TRUE(has_logo_mark(image)) << "no logo mark in the masthead";
  EXPECT_GT(bright_pixels(image), 300) << "the store's photograph is not on screen";
  EXPECT_EQ(image.at(2, kHeight - 3), kBackground);

  x_->request_close(window->id);
  EXPECT_EQ(app.close_input_and_wait(kDeadline), 0) << app.stderr_text();
}

// The window carries the program's own icon (every size, as _NET_WM_ICON), and the start put the
// same picture into the user's icon theme for launchers and the tray.
TEST_F(WindowTest, HasTheProgramsIconAndInstallsItForTheDesktop) {
  HarnessClient app(program());
  auto window = x_->wait_for_viewable(kTitle, 30s);
  ASSERT_TRUE(window) << app.stderr_text();

  // -len: the whole property (xprop cuts long ones short by default).
  const std::string command = "xprop -display " + xvfb_->display() + " -len 4000000 -id " +
                              std::to_string(window->id) + " _NET_WM_ICON 2>&1";
  std::string icon;
  if (FILE* out = ::popen(command.c_str(), "r"); out != nullptr) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) icon.append(buf, n);
    ::pclose(out);
  }
  ASSERT_TRUE(icon.starts_with("_NET_WM_ICON(CARDINAL) = ")) << icon.substr(0, 200);
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string header = "Icon (" + std::to_string(size) + " x " + std::to_string(size) + ")";
    EXPECT_NE(icon.find(header), std::string::npos) << header << " missing";
  }

  const fs::path installed =
      folders_.data_home() / "icons/hicolor/256x256/apps/shop.velmora.manager.png";
  ASSERT_TRUE(fs::is_regular_file(installed));
  EXPECT_EQ(read_file(installed), read_file(fs::path(VELMORA_SOURCE_DIR) / "icons/256x256.png"));

  x_->request_close(window->id);
  EXPECT_EQ(app.close_input_and_wait(30s), 0) << app.stderr_text();
}

// The program against the demo or test shop on loopback. Each run has a network namespace of its
// own with the fake shop on its loopback, so nothing leaves the machine and the fixed port is
// free. Pictures from that shop show only when the program was given the shop's CA (as a demo
// build is), and then only the certificate that CA vouches for.
class ShopWindowTest : public WindowTest {
 protected:
  static constexpr const char* kShop = "https://127.0.0.1:8443";

  void SetUp() override {
    if (std::system("unshare -rn --pid --fork true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no network and process namespaces here";
    }
    WindowTest::SetUp();
    write_file(folders_.settings_file(), R"({"setup_done": true})");
  }

  // The probe program and the fake shop in a namespace of their own; `ca` is the extra CA file
  // the program is given ("" for none). The namespace ends, shop and all, with the program.
  HarnessOptions with_shop(const std::string& ca) {
    HarnessOptions o = program({}, true);
    const fs::path shop_dir = tmp_ / "shop";
    std::string script =
        "PATH=\"$PATH:/usr/sbin:/sbin\"\n"
        "ip link set lo up || exit 97\n"
        "\"$1\" --data-dir \"$2\" --port 8443 --quiet &\n"
        "i=0; until [ -f \"$2/ready\" ]; do i=$((i+1)); [ $i -le 1200 ] || exit 98; "
        "sleep 0.05; done\n"
        "shift 2\n"
        "exec \"$@\"\n";
    std::vector<std::string> args = {"-rn",
                                     "--pid",
                                     "--fork",
                                     "--kill-child",
                                     "/bin/sh",
                                     "-c",
                                     script,
                                     "sh",
                                     VELMORA_FAKE_SHOP_PATH,
                                     shop_dir.string(),
                                     VELMORA_PROBE_PATH,
                                     "--probe-script",
                                     (tmp_ / "probe.js").string(),
                                     "--shop-origin",
                                     kShop};
    if (!ca.empty()) {
      args.push_back("--extra-ca");
      args.push_back(ca);
    }
    o.executable = "/usr/bin/unshare";
    o.harness_args = std::move(args);
    return o;
  }

  // Loads one of the shop's pictures into an <img> of the page, as the library's product pictures
  // are loaded, and reports how that went.
  void write_picture_probe() {
    write_probe(std::string(kProbePrelude) + "const shop = \"" + kShop + "\";\n" + R"js(
(async () => {
  const i = document.createElement("img");
  const outcome = await new Promise((done) => {
    i.onload = () => done("loaded");
    i.onerror = () => done("error");
    i.src = shop + "/images/halvex.webp";
    document.body.append(i);
  });
  report({ step: "picture", outcome, width: i.naturalWidth });
})();
)js");
  }

  void close_window(HarnessClient& app) {
    auto window = x_->wait_for_viewable(kTitle, 30s);
    ASSERT_TRUE(window) << app.stderr_text();
    x_->request_close(window->id);
    EXPECT_EQ(app.close_input_and_wait(30s), 0) << app.stderr_text();
  }
};

TEST_F(ShopWindowTest, WithTheShopsCaThePageShowsItsPictures) {
  write_picture_probe();
  HarnessClient app(with_shop((tmp_ / "shop" / "ca.pem").string()));
  auto picture = app.wait_for_line(step("picture"), 60s);
  ASSERT_TRUE(picture) << app.stderr_text();
  EXPECT_EQ((*picture)["outcome"], "loaded") << picture->dump();
  EXPECT_EQ((*picture)["width"], 960);  // fixtures/images/halvex.webp
  close_window(app);
  EXPECT_EQ(log_text().find("the shop's pictures will not show"), std::string::npos) << log_text();
}

// A product build (no extra CA) trusts the system's CAs alone; a CA that did not sign the shop's
// certificate gains it nothing either.
TEST_F(ShopWindowTest, WithoutTheShopsCaItsPicturesStayOut) {
  const fs::path other_ca = tmp_ / "other-ca.pem";
  const std::string make_ca =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -days 1 -subj /CN=Another -keyout '" +
      (tmp_ / "other-ca.key").string() + "' -out '" + other_ca.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_ca.c_str()), 0);
  write_picture_probe();
  for (const std::string& ca : {std::string(), other_ca.string()}) {
    SCOPED_TRACE(ca.empty() ? "no extra CA" : "another CA");
    fs::remove(tmp_ / "shop" / "ready");
    HarnessClient app(with_shop(ca));
    auto picture = app.wait_for_line(step("picture"), 60s);
    ASSERT_TRUE(picture) << app.stderr_text();
    EXPECT_EQ((*picture)["outcome"], "error") << picture->dump();
    EXPECT_EQ((*picture)["width"], 0);
    close_window(app);
  }
  EXPECT_NE(log_text().find("the shop's pictures will not show: the shop's certificate does not "
                            "verify against the extra CA"),
            std::string::npos)
      << log_text();
}

// The store as the demo shows it: the program's window against the fake shop, both inside a
// network namespace of their own whose only interface is loopback.
TEST_F(ShopWindowTest, ShowsTheStoreWithTheDemoShopsContent) {
  write_probe(std::string(kProbePrelude) + R"js(
(async () => {
  const ready = await waitUntil(() => !document.querySelector(".curtain") &&
    document.querySelectorAll(".grid .hcard").length > 0, 30000);
  const texts = (sel) => Array.from(document.querySelectorAll(sel)).map((e) => e.textContent);
  document.querySelector(".grid .hcard").click();
  await waitUntil(() => document.querySelector(".sheet"), 5000);
  document.querySelector(".shelf-head").scrollIntoView({ block: "start" });
  await document.fonts.ready;
  const shown = () => Array.from(document.querySelectorAll(".grid .hcard-image img"));
  await waitUntil(() => shown().every((i) => i.complete), 20000);
  report({
    step: "store",
    ready,
    cards: texts(".grid .hcard-title"),
    edits: texts(".edits .edit-label"),
    sheet: texts(".sheet h2"),
    pictures: shown().map((i) => i.naturalWidth > 0),
  });
})();
)js");
  HarnessClient app(with_shop((tmp_ / "shop" / "ca.pem").string()));
  auto store = app.wait_for_line(step("store"), 60s);
  ASSERT_TRUE(store) << app.stderr_text();
  EXPECT_EQ((*store)["ready"], true) << store->dump();
  EXPECT_EQ((*store)["cards"].size(), 9u) << store->dump();
  EXPECT_EQ((*store)["cards"][0], "Aurora C172 Skyhawk");
  EXPECT_EQ((*store)["edits"][0], "Spring Skies Sale");
  EXPECT_EQ((*store)["sheet"], Json::parse(R"(["Aurora C172 Skyhawk"])"));
  // The program was given the shop's CA, as a demo build is, so every card's picture loads.
  EXPECT_EQ((*store)["pictures"], Json::parse("[true,true,true,true,true,true,true,true,true]"));

  auto window = x_->wait_for_viewable(kTitle, kDeadline);
  ASSERT_TRUE(window);
  const XClient::Image image = capture_until(window->id, has_logo_mark);
  write_png(fs::path(VELMORA_ARTIFACTS_DIR) / "window-store-demo.png", image);
  EXPECT_TRUE(has_logo_mark(image)) << "the window never showed the page";

  x_->request_close(window->id);
  EXPECT_EQ(app.close_input_and_wait(30s), 0) << app.stderr_text();
}

TEST_F(WindowTest, PageCallsCommandsAndTellsCommandErrorsFromChannelText) {
  write_probe(std::string(kProbePrelude) + R"js(
(async () => {
  const channel = window.__VELMORA__;
  report({ step: "loaded", href: location.href, channel: typeof channel,
           invoke: channel && typeof channel.invoke, listen: channel && typeof channel.listen });
  report({ step: "app_info", ...(await outcome(channel.invoke("app_info", {}))) });
  report({ step: "unknown", ...(await outcome(channel.invoke("install_products", {}))) });
  report({ step: "command_error", ...(await outcome(channel.invoke("open_folder", { which: "nope" }))) });
  report({ step: "bad_args", ...(await outcome(channel.invoke("open_folder", { which: 5 }))) });
  report({ step: "bad_action", ...(await outcome(channel.invoke("__window", { action: "explode" }))) });
  report({ step: "close", ...(await outcome(channel.invoke("__window", { action: "close" }))) });
})();
)js");
  HarnessClient app(program({}, true));

  auto loaded = app.wait_for_line(step("loaded"), kDeadline);
  ASSERT_TRUE(loaded) << app.stderr_text();
  EXPECT_EQ((*loaded)["href"], "velmora://app/index.html");
  EXPECT_EQ((*loaded)["channel"], "object");
  EXPECT_EQ((*loaded)["invoke"], "function");
  EXPECT_EQ((*loaded)["listen"], "function");

  auto info = app.wait_for_line(step("app_info"), kDeadline);
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)["ok"], true) << info->dump();
  EXPECT_EQ((*info)["value"]["version"], "0.2.41");
  EXPECT_EQ((*info)["value"]["platform"], "windows");
  EXPECT_EQ((*info)["value"]["data_dir"], folders_.data_dir().string());

  // The channel's own refusals reach the page as plain text, a command's failure as an object.
  auto unknown = app.wait_for_line(step("unknown"), kDeadline);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["ok"], false);
  EXPECT_EQ((*unknown)["type"], "string");
  EXPECT_EQ((*unknown)["error"], "Command install_products not found");

  auto failed = app.wait_for_line(step("command_error"), kDeadline);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["type"], "object");
  EXPECT_EQ((*failed)["error"], Json::parse(R"({"kind":"invalid","message":"unknown folder"})"));

  auto bad_args = app.wait_for_line(step("bad_args"), kDeadline);
  ASSERT_TRUE(bad_args);
  EXPECT_EQ((*bad_args)["type"], "string");
  EXPECT_TRUE((*bad_args)["error"].get<std::string>().starts_with(
      "invalid args `which` for command `open_folder`"))
      << bad_args->dump();

  auto bad_action = app.wait_for_line(step("bad_action"), kDeadline);
  ASSERT_TRUE(bad_action);
  EXPECT_EQ((*bad_action)["error"], "unknown window action");

  // The page's own Close button goes the same road as the system's close request.
  EXPECT_EQ(app.close_input_and_wait(kDeadline), 0) << app.stderr_text();
}

TEST_F(WindowTest, PageCannotReachTheNetworkNorNavigateAway) {
  CountingListener listener;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(listener.port());
  write_probe(std::string(kProbePrelude) + "const elsewhere = \"" + elsewhere + "\";\n" + R"js(
(async () => {
  if (location.protocol !== "velmora:") {
    report({ step: "escaped", href: location.href });
    return;
  }
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });
  report({ step: "fetch", ...(await outcome(fetch(elsewhere + "/leak").then((r) => r.status))) });
  const img = (src) => new Promise((done) => {
    const i = new Image();
    i.onload = () => done("loaded");
    i.onerror = () => done("error");
    i.src = src;
  });
  report({ step: "images", missing: await img("/no-such-file.png"), remote: await img(elsewhere + "/pic.png") });
  report({ step: "violations", violations });
  const opened = window.open(elsewhere + "/popup", "_blank");
  report({ step: "window_open", opened: opened === null ? "null" : "window" });
  location.href = elsewhere + "/away";
  setTimeout(() => report({ step: "stayed", href: location.href }), 2000);
})();
)js");
  HarnessClient app(program({}, true));

  auto fetched = app.wait_for_line(step("fetch"), kDeadline);
  ASSERT_TRUE(fetched) << app.stderr_text();
  EXPECT_EQ((*fetched)["ok"], false) << fetched->dump();

  auto images = app.wait_for_line(step("images"), kDeadline);
  ASSERT_TRUE(images);
  EXPECT_EQ((*images)["missing"], "error");  // answered 404 by the app's scheme
  EXPECT_EQ((*images)["remote"], "error");   // not the shop's origin

  auto violations = app.wait_for_line(step("violations"), kDeadline);
  ASSERT_TRUE(violations);
  bool connect_blocked = false;
  for (const Json& v : (*violations)["violations"]) {
    if (v["directive"] == "connect-src") connect_blocked = true;
  }
  EXPECT_TRUE(connect_blocked) << violations->dump();

  auto opened = app.wait_for_line(step("window_open"), kDeadline);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["opened"], "null");

  auto stayed = app.wait_for_line(step("stayed"), kDeadline);
  ASSERT_TRUE(stayed) << "the page went away";
  EXPECT_EQ((*stayed)["href"], "velmora://app/index.html");
  EXPECT_FALSE(app.wait_for_line(step("escaped"), 1s));
  EXPECT_EQ(listener.accepted(), 0) << "the page reached a network host";
  EXPECT_EQ(viewable_windows(), 1);

  auto window = x_->wait_for_viewable(kTitle, kDeadline);
  ASSERT_TRUE(window);
  x_->request_close(window->id);
  EXPECT_EQ(app.close_input_and_wait(kDeadline), 0);
}

TEST_F(WindowTest, SecondStartHandsOverToTheFirstAndExitsZero) {
  write_probe(std::string(kProbePrelude) + R"js(
window.__VELMORA__.listen("migration-handoff", (payload) => report({ step: "handoff", payload }));
report({ step: "listening" });
)js");
  HarnessClient first(program({}, true));
  ASSERT_TRUE(first.wait_for_line(step("listening"), kDeadline)) << first.stderr_text();
  auto window = x_->wait_for_viewable(kTitle, kDeadline);
  ASSERT_TRUE(window);

  HarnessClient second(program({"--autostart"}));
  EXPECT_EQ(second.close_input_and_wait(kDeadline), 0) << second.stderr_text();

  auto handoff = first.wait_for_line(step("handoff"), kDeadline);
  ASSERT_TRUE(handoff) << "the page did not hear of the second start";
  EXPECT_TRUE((*handoff)["payload"].is_null());
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "INFO  Velmora Manager 0.2.41 starting"), 2) << log;
  EXPECT_EQ(count_of(log, "INFO  another start handed over to this one"), 1) << log;
  EXPECT_EQ(viewable_windows(), 1) << "the second start made a window";

  x_->request_close(window->id);
  EXPECT_EQ(first.close_input_and_wait(kDeadline), 0);
}

// A first instance that was killed leaves its socket behind; the next start must not hand over to
// it and exit, but take its place.
TEST_F(WindowTest, StartAfterAKilledInstanceOpensItsWindow) {
  {
    HarnessClient killed(program());
    ASSERT_TRUE(x_->wait_for_viewable(kTitle, kDeadline));
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.close_input_and_wait(kDeadline), 128 + SIGKILL);
  }
  for (int i = 0; i < 100 && viewable_windows() > 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(runtime_dir() / "velmora-manager" / "shop.velmora.manager.sock"));

  HarnessClient next(program());
  auto window = x_->wait_for_viewable(kTitle, kDeadline);
  ASSERT_TRUE(window) << next.stderr_text();
  x_->request_close(window->id);
  EXPECT_EQ(next.close_input_and_wait(kDeadline), 0);
}

// The folder dialog, GTK's own (no session bus for a portal, and GTK told to use none), opened by
// the Settings card's command and answered from the keyboard through xdotool, as a user would.
class FolderDialogWindowTest : public WindowTest {
 protected:
  static constexpr const char* kXPlaneDialog =
      "Choose the X-Plane 12 folder the Manager installs into";
  static constexpr const char* kMsfsDialog =
      "Choose the MSFS 2020 folder the Manager installs into";

  HarnessOptions without_portal(HarnessOptions o) {
    o.env.emplace_back("GTK_USE_PORTAL", "0");
    o.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "no-bus").string());
    o.env.emplace_back("NO_AT_BRIDGE", "1");
    return o;
  }

  // Waits for a dialog titled `title` other than `previous`, gives it the keyboard and presses
  // `keys` (each one xdotool command: {"key", ...} or {"type", ...}). The page's report `answer`
  // coming first means the command answered without a dialog.
  WindowInfo answer_dialog(HarnessClient& app, const std::string& answer, const std::string& title,
                           unsigned long previous, std::vector<std::vector<std::string>> keys) {
    std::optional<WindowInfo> dialog;
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!dialog && std::chrono::steady_clock::now() < end) {
      for (const WindowInfo& w : x_->find_windows(title)) {
        if (w.viewable && w.id != previous) dialog = w;
      }
      if (dialog) break;
      if (auto early = app.wait_for_line(step(answer), 0ms)) {
        throw std::runtime_error("answered without a dialog: " + early->dump());
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!dialog) throw std::runtime_error("no dialog titled \"" + title + "\" opened");
    xdotool({"windowfocus", "--sync", std::to_string(dialog->id)});
    for (auto& command : keys) xdotool(std::move(command));
    return *dialog;
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child tool(xvfb_->display(), std::move(args));
    ASSERT_EQ(tool.wait(), 0);
  }

  // Whether a window with that title is on screen; with `id`, that very window.
  bool on_screen(const std::string& title, unsigned long id = 0) {
    for (const WindowInfo& w : x_->find_windows(title)) {
      if (w.viewable && (id == 0 || w.id == id)) return true;
    }
    return false;
  }
  // Waits until it is not (the display learns of a closed dialog a little after its answer).
  bool leaves_screen(const std::string& title, unsigned long id = 0) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (on_screen(title, id)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  Json saved_locations() {
    return Json::parse(read_file(folders_.settings_file())).value("locations", Json::object());
  }
};

// Accepted as it opens (in the folder found on this PC), a folder typed into the location bar
// (with no folder known, so the dialog opens in the home folder), and a dismissal.
TEST_F(FolderDialogWindowTest, ChoosesSimulatorFoldersAndADismissalKeepsTheSavedOne) {
  const fs::path detected = tmp_ / "sims" / "X-Plane 12";
  fs::create_directories(detected / "Custom Scenery");
  fs::create_directories(detected / "Resources" / "plugins");
  write_file(folders_.local_app_data() / "x-plane_install_12.txt", detected.string() + "\n");
  const fs::path community = tmp_ / "MSFS" / "Packages" / "Community";
  fs::create_directories(community);
  write_file(folders_.settings_file(), R"({"setup_done": true})");
  write_probe(std::string(kProbePrelude) + R"js(
(async () => {
  const pick = (sim) => outcome(window.__VELMORA__.invoke("pick_install_location", { sim }));
  for (const [step, sim] of [["as-opened", "xp12"], ["typed", "msfs2020"], ["dismissed", "xp12"]]) {
    report({ step, ...(await pick(sim)) });
  }
})();
)js");
  HarnessClient app(without_portal(program({}, true)));
  auto window = x_->wait_for_viewable(kTitle, kDeadline);
  ASSERT_TRUE(window) << app.stderr_text();
  const auto saved = [](const char* sim, const char* label, const fs::path& folder) {
    return Json{{"sim", sim}, {"label", label}, {"folder", folder.string()}, {"source", "saved"}};
  };

  // 1. The dialog belongs to the program's window, modal to it. Selecting as it opens answers the
  // folder it opened in, detected until now and from now on the user's choice.
  const WindowInfo first = answer_dialog(app, "as-opened", kXPlaneDialog, 0, {});
  EXPECT_EQ(x_->transient_for(first.id), window->id);
  const auto states = x_->window_states(first.id);
  EXPECT_NE(std::ranges::find(states, "_NET_WM_STATE_MODAL"), states.end());
  // The dialog is a top-level window of its own, mapped before it first draws: until then its
  // place on the screen still shows the program's window beneath. Wait for its own pixels.
  const auto drawn = [](const XClient::Image& i) {
    return !looks_blank(i) && colour_spread(i).commonest != kBackground;
  };
  const XClient::Image picture = capture_until(first.id, drawn, kDeadline);
  write_png(fs::path(VELMORA_ARTIFACTS_DIR) / "window-folder-dialog.png", picture);
  const ColourSpread spread = colour_spread(picture);
  EXPECT_TRUE(drawn(picture)) << spread.distinct << " colours, the commonest on "
                              << spread.commonest_share * 100
                              << " % (the window beneath: " << (spread.commonest == kBackground)
                              << ")";
  xdotool({"key", "alt+s"});
  auto as_opened = app.wait_for_line(step("as-opened"), kDeadline);
  ASSERT_TRUE(as_opened) << app.stderr_text();
  EXPECT_EQ((*as_opened)["value"], saved("xp12", "X-Plane 12", detected)) << as_opened->dump();
  EXPECT_EQ(saved_locations(), Json({{"xp12", detected.string()}}));
  EXPECT_TRUE(leaves_screen(kXPlaneDialog, first.id));

  // 2. Typed.
  answer_dialog(
      app, "typed", kMsfsDialog, 0,
      {{"key", "ctrl+l"}, {"type", "--delay", "30", community.string() + "/"}, {"key", "Return"}});
  auto typed = app.wait_for_line(step("typed"), kDeadline);
  ASSERT_TRUE(typed) << app.stderr_text();
  EXPECT_EQ((*typed)["value"], saved("msfs2020", "MSFS 2020", community)) << typed->dump();
  EXPECT_EQ(saved_locations(),
            Json({{"msfs2020", community.string()}, {"xp12", detected.string()}}));
  const std::string settings = read_file(folders_.settings_file());
  EXPECT_EQ(Json::parse(settings)["setup_done"], true);

  // 3. Dismissed: the saved folder stays, and nothing is written.
  answer_dialog(app, "dismissed", kXPlaneDialog, first.id, {{"key", "Escape"}});
  auto dismissed = app.wait_for_line(step("dismissed"), kDeadline);
  ASSERT_TRUE(dismissed) << app.stderr_text();
  EXPECT_EQ((*dismissed)["value"], saved("xp12", "X-Plane 12", detected)) << dismissed->dump();
  EXPECT_EQ(read_file(folders_.settings_file()), settings);
  EXPECT_TRUE(leaves_screen(kXPlaneDialog));
  EXPECT_FALSE(on_screen(kMsfsDialog));

  x_->request_close(window->id);
  EXPECT_EQ(app.close_input_and_wait(kDeadline), 0) << app.stderr_text();
}

// A window that goes away while its dialog is open takes the dialog with it: the job waiting for
// it hears none, and so does every later pick, instead of waiting for ever.
TEST_F(FolderDialogWindowTest, ClosingTheOwnerAnswersNoneForAnOpenDialogAndEveryLaterOne) {
  HarnessOptions o = without_portal(program());
  o.executable = VELMORA_FOLDER_DIALOG_PATH;  // on its own: it needs no network namespace
  o.harness_args.clear();
  HarnessClient dialog(o);
  ASSERT_TRUE(dialog.wait_for_line(step("shown"), kDeadline)) << dialog.stderr_text();

  dialog.send_line("pick Open while the owner goes");
  auto open = x_->wait_for_viewable("Open while the owner goes", kDeadline);
  ASSERT_TRUE(open) << dialog.stderr_text();
  dialog.send_line("close-owner");
  const auto answered = [](std::string title) {
    return [title = std::move(title)](const Json& line) {
      return line.value("step", "") == "answer" && line.value("title", "") == title;
    };
  };
  auto first = dialog.wait_for_line(answered("Open while the owner goes"), kDeadline);
  ASSERT_TRUE(first) << "the waiting pick never heard back";
  EXPECT_TRUE((*first)["folder"].is_null()) << first->dump();
  EXPECT_TRUE(leaves_screen("Open while the owner goes"));

  dialog.send_line("pick After the owner went");
  auto later = dialog.wait_for_line(answered("After the owner went"), kDeadline);
  ASSERT_TRUE(later) << "a pick after the owner went never heard back";
  EXPECT_TRUE((*later)["folder"].is_null()) << later->dump();
  EXPECT_FALSE(on_screen("After the owner went"));
  EXPECT_EQ(dialog.close_input_and_wait(kDeadline), 0) << dialog.stderr_text();
}

}  // namespace
}  // namespace vm::test
