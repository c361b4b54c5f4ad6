/*
 * Starts a headless Xvfb server and child programs aimed at it, then inspects that server as an X
 * client for tests. Xvfb is spawned with -displayfd, so its constructor learns the display name
 * that Child passes to programs in DISPLAY and that XClient connects to. XClient finds windows by
 * title, walks the window tree, reads EWMH atoms and ICCCM hints, asks windows to close, and grabs
 * their pixels. Captured images can be saved as PNG through zlib, or summarised by colour counts
 * to judge whether a window drew anything. Xvfb and Child send SIGTERM to their process and reap
 * it when destroyed.
 */
#include "window/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace vm::test {
namespace {

using namespace std::chrono_literals;

// Turns the opaque handle stored as void* back into an Xlib Display pointer.
Display* dpy(void* d) {
  return static_cast<Display*>(d);
}

// Installed by XClient so that protocol errors are dropped instead of reaching Xlib's default
// handler, which exits the process. Such errors include a window destroyed between XQueryTree and
// XGetWindowAttributes.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// Requests at most 4096 32-bit units of the property in the given type. Returns nullopt when the
// call fails or yields no data.
std::optional<std::string> text_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  // For 8-bit string properties count is the byte length, so embedded NULs are kept.
  std::string text(reinterpret_cast<char*>(data), count);
  XFree(data);
  return text;
}

// Appends v most significant byte first, as PNG requires; 13 becomes bytes 00 00 00 0D.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A PNG chunk is the length of data alone, then the 4-byte type and the data, then a CRC-32 over
// type plus data but not the length. type must point to at least 4 chars.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

// Copies the environment minus DISPLAY and WAYLAND_DISPLAY, so the child can reach only the given
// server. args[0] is searched on PATH, output is discarded, and args must be non-empty.
Child::Child(const std::string& display, std::vector<std::string> args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) {
      env.push_back(entry);
    }
  }
  env.push_back("DISPLAY=" + display);
  // envp and argv point into env and args, which must stay alive until posix_spawnp returns.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp reports failure through its return value, not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
}

// pid_ is -1 after wait(), so a child that was already reaped is not signalled again.
Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait();
  }
}

// Retries waitpid when a signal interrupts it, and clears pid_ so the destructor does nothing. A
// child killed by a signal gives -1.
int Child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pipe's write end becomes fd 3 in Xvfb, and -displayfd 3 makes Xvfb write its display number
// there. -noreset keeps the server alive when the last client disconnects.
Xvfb::Xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string screen =
      std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                   screen, "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end was closed just above, so a read returns EOF if Xvfb exits without
  // writing.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
  }
  // Xvfb writes the display number once it accepts connections.
  std::string number;
  // Polls in 200 ms slices for up to 30 s and stops at the first newline; reading "99\n" yields
  // the display ":99".
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero or negative means Xvfb closed its end or the read failed.
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  // Terminates and reaps the server before throwing, so no stray process is left.
  if (number.empty()) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report its display");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// The error handler is process-wide and stays installed after this client closes.
XClient::XClient(const std::string& display) {
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
}

XClient::~XClient() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

// Only direct children of the root are checked. The name comes from _NET_WM_NAME as UTF8_STRING,
// falling back to WM_NAME as STRING, and must equal title exactly. Windows whose attributes cannot
// be read are skipped.
std::vector<WindowInfo> XClient::find_windows(const std::string& title) {
  Display* d = dpy(display_);
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window root = DefaultRootWindow(d);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<WindowInfo> found;
  // XQueryTree writes the same root back into root.
  if (XQueryTree(d, root, &root, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count; ++i) {
    const Window w = children[i];
    auto name = text_property(d, w, net_wm_name, utf8);
    if (!name) name = text_property(d, w, XA_WM_NAME, XA_STRING);
    if (!name || *name != title) continue;
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) == 0) continue;
    int x = 0, y = 0;
    Window child = 0;
    // Translating the window's origin into root coordinates gives its absolute position.
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    found.push_back({w, x, y, attrs.width, attrs.height, attrs.map_state == IsViewable});
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Polls every 50 ms and returns the first matching window that is viewable. Mapped windows with an
// unmapped ancestor do not count. A zero timeout returns nullopt at once.
std::optional<WindowInfo> XClient::wait_for_viewable(const std::string& title,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const WindowInfo& w : find_windows(title)) {
      if (w.viewable) return w;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Sends the ICCCM WM_DELETE_WINDOW request as a window manager would, letting the program close
// the window itself. An empty event mask delivers it to the client that created the window. The
// flush sends it immediately.
void XClient::request_close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

namespace {

// Depth-first preorder: each window is appended before its descendants, in XQueryTree's
// bottom-to-top stacking order. A child whose attributes cannot be read is skipped together with
// its subtree.
void collect(Display* d, Window window, Window root, std::vector<WindowInfo>& out, bool recurse) {
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window r = 0;
  if (XQueryTree(d, window, &r, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    const Window w = children[i];
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) == 0) continue;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    out.push_back({w, x, y, attrs.width, attrs.height, attrs.map_state == IsViewable});
    if (recurse) collect(d, w, root, out, true);
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

// Lists every window below window, not window itself, in root coordinates.
std::vector<WindowInfo> XClient::descendants(unsigned long window) {
  Display* d = dpy(display_);
  std::vector<WindowInfo> out;
  collect(d, window, DefaultRootWindow(d), out, true);
  return out;
}

// Only the root's direct children, without recursion.
std::vector<WindowInfo> XClient::top_level_windows() {
  Display* d = dpy(display_);
  std::vector<WindowInfo> out;
  collect(d, DefaultRootWindow(d), DefaultRootWindow(d), out, false);
  return out;
}

// Empty when WM_CLASS is missing; both Xlib-allocated strings are freed.
std::string XClient::instance_name(unsigned long window) {
  XClassHint hint{};
  if (XGetClassHint(dpy(display_), window, &hint) == 0) return {};
  std::string name = hint.res_name != nullptr ? hint.res_name : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return name;
}

namespace {

// The names of the atoms an ATOM-typed property holds, in order.
std::vector<std::string> atom_names(Display* d, Window window, const char* property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  // Reads at most 64 atoms.
  if (XGetWindowProperty(d, window, XInternAtom(d, property, False), 0, 64, False, XA_ATOM, &actual,
                         &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return names;
  }
  // Xlib hands back 32-bit items as an array of long, so items are read as unsigned long. Data in
  // any other format is ignored.
  const auto* atoms = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long i = 0; format == 32 && i < count; ++i) {
    char* text = XGetAtomName(d, static_cast<Atom>(atoms[i]));
    if (text != nullptr) {
      names.emplace_back(text);
      XFree(text);
    }
  }
  XFree(data);
  return names;
}

}  // namespace

// The first listed type, or an empty string when the property is absent.
std::string XClient::window_type(unsigned long window) {
  auto types = atom_names(dpy(display_), window, "_NET_WM_WINDOW_TYPE");
  return types.empty() ? std::string() : types.front();
}

std::vector<std::string> XClient::window_states(unsigned long window) {
  return atom_names(dpy(display_), window, "_NET_WM_STATE");
}

// 0 means the window has no WM_TRANSIENT_FOR hint.
unsigned long XClient::transient_for(unsigned long window) {
  Window owner = None;
  if (XGetTransientForHint(dpy(display_), window, &owner) == 0) return 0;
  return owner;
}

// Interning creates the atom if needed, so an unused selection name simply reports no owner.
bool XClient::selection_has_owner(const std::string& selection) {
  Display* d = dpy(display_);
  return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None;
}

// Reads the whole window in ZPixmap. XGetImage returns null for a window that is not viewable,
// since the error handler swallows the error. The fixed shifts of 16 and 8 suit masks 0xFF0000,
// 0xFF00 and 0xFF on the 24-bit screen Xvfb is started with.
XClient::Image XClient::capture(unsigned long window) {
  Display* d = dpy(display_);
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, window, &attrs) == 0) throw std::runtime_error("no such window");
  XImage* image = XGetImage(d, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image == nullptr) throw std::runtime_error("XGetImage failed");
  Image out;
  out.width = attrs.width;
  out.height = attrs.height;
  // Pixels are stored row by row, top to bottom.
  out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      out.pixels.push_back({static_cast<std::uint8_t>((p & image->red_mask) >> 16),
                            static_cast<std::uint8_t>((p & image->green_mask) >> 8),
                            static_cast<std::uint8_t>(p & image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return out;
}

// Each scanline is a filter byte of 0 followed by RGB triples; a 2x1 image gives 7 raw bytes. The
// data is compressed at zlib level 6 into a single IDAT chunk.
void write_png(const std::filesystem::path& file, const XClient::Image& image) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(image.height) * (1 + 3 * image.width));
  for (int y = 0; y < image.height; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < image.width; ++x) {
      const Rgb p = image.at(x, y);
      raw.push_back(static_cast<char>(p.r));
      raw.push_back(static_cast<char>(p.g));
      raw.push_back(static_cast<char>(p.b));
    }
  }
  // compressBound gives the worst-case size; compress2 replaces packed_size with the real length,
  // which the resize then keeps.
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(image.width));
  put_u32(header, static_cast<std::uint32_t>(image.height));
  header +=
      std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");

  // Creates missing parent directories before writing.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Keys each pixel as 0xRRGGBB and counts occurrences. With the strict comparison below, a tie
// keeps whichever colour the unordered_map visits first.
ColourSpread colour_spread(const XClient::Image& image) {
  std::unordered_map<std::uint32_t, std::size_t> counts;
  for (const Rgb& p : image.pixels) {
    ++counts[(std::uint32_t{p.r} << 16) | (std::uint32_t{p.g} << 8) | p.b];
  }
  ColourSpread spread;
  spread.distinct = counts.size();
  std::size_t most = 0;
  for (const auto& [colour, count] : counts) {
    if (count <= most) continue;
    most = count;
    spread.commonest = {static_cast<std::uint8_t>(colour >> 16),
                        static_cast<std::uint8_t>(colour >> 8), static_cast<std::uint8_t>(colour)};
  }
  // Skipping an empty image avoids dividing by zero.
  if (!image.pixels.empty()) {
    spread.commonest_share = static_cast<double>(most) / static_cast<double>(image.pixels.size());
  }
  return spread;
}

// Blank means fewer than 32 distinct colours, or one colour covering over 98%. In a 100x100
// capture with 9,850 background pixels the share is 0.985, so it counts as blank however many
// other colours appear.
bool looks_blank(const XClient::Image& image) {
  const ColourSpread spread = colour_spread(image);
  return spread.distinct < 32 || spread.commonest_share > 0.98;
}

}  // namespace vm::test
