#pragma once
// A private X server (Xvfb) for the window tests, and what the tests ask of it: find a top-level
// window by its title, read its geometry, map state and window-manager hints, ask it to close the
// way a window manager does (WM_DELETE_WINDOW), save its pixels as a PNG file, and run a program
// (xdotool, a tray host) on it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vm::test {

// A program started with DISPLAY pointing at the test's server, its output discarded. Ended with
// SIGTERM when it is still running at destruction.
class Child {
 public:
  Child(const std::string& display, std::vector<std::string> args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the program to end; its exit status (-1 when a signal ended it).
  int wait();

 private:
  pid_t pid_ = -1;
};

// Starts `Xvfb -displayfd` on a free display with one 1920x1080x24 screen; stops it at the end.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  static constexpr int kScreenWidth = 1920;
  static constexpr int kScreenHeight = 1080;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct WindowInfo {
  unsigned long id = 0;
  int x = 0, y = 0;  // relative to the root window
  int width = 0, height = 0;
  bool viewable = false;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// One connection to the display.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // Top-level windows (children of the root) whose WM_NAME or _NET_WM_NAME equals `title`.
  std::vector<WindowInfo> find_windows(const std::string& title);
  // Waits until a viewable window with that title exists.
  std::optional<WindowInfo> wait_for_viewable(const std::string& title,
                                              std::chrono::milliseconds timeout);
  // Sends WM_DELETE_WINDOW, as a window manager's close button does.
  void request_close(unsigned long window);
  // Every window below `window`, at any depth, with its place relative to the root window.
  std::vector<WindowInfo> descendants(unsigned long window);
  // Every top-level window (child of the root).
  std::vector<WindowInfo> top_level_windows();
  // The instance name of WM_CLASS ("velmora-manager"), empty when the window has none.
  std::string instance_name(unsigned long window);
  // The atom name of the window's first _NET_WM_WINDOW_TYPE ("_NET_WM_WINDOW_TYPE_POPUP_MENU"),
  // empty when it has none.
  std::string window_type(unsigned long window);
  // The atom names of the window's _NET_WM_STATE ("_NET_WM_STATE_MODAL", ...).
  std::vector<std::string> window_states(unsigned long window);
  // The window that WM_TRANSIENT_FOR names (the dialog's owner), 0 for none.
  unsigned long transient_for(unsigned long window);
  // Whether some client owns the selection (e.g. "_NET_SYSTEM_TRAY_S0").
  bool selection_has_owner(const std::string& selection);
  // The window's pixels.
  struct Image {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;  // row by row
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  };
  Image capture(unsigned long window);

 private:
  void* display_ = nullptr;  // Display*
};

// Writes an 8-bit RGB PNG file.
void write_png(const std::filesystem::path& file, const XClient::Image& image);

// How varied a picture's colours are: how many distinct ones it holds, and its most common colour
// with the share of the pixels that have it.
struct ColourSpread {
  std::size_t distinct = 0;
  Rgb commonest;
  double commonest_share = 0;
};
ColourSpread colour_spread(const XClient::Image& image);

// Whether a picture is one flat colour or nearly so (a window captured before it drew anything
// shows what lies beneath it): fewer than 32 colours, or one colour on more than 98 % of it. A
// window with a few controls and a line of text on it is well above both.
bool looks_blank(const XClient::Image& image);

}  // namespace vm::test
