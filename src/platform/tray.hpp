#pragma once
// The notification-area (system tray) icon: icons registered under an id, each with a tooltip,
// a menu of plain items and separators, and handlers for its menu and its mouse events.
//
// A window shell that can hold tray icons also implements `TrayHost`; `tray_of` finds its tray.
// The GTK shell's tray is a StatusNotifierItem where the desktop's tray speaks that protocol and
// an XEmbed tray icon where only an X11 system-tray host runs (platform/linux/gtk/gtk_tray.hpp);
// the test harness has a scripted one. Every call, and every handler, runs on the main thread.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.hpp"

namespace vm::platform {

// One mouse event on a tray icon.
struct TrayIconEvent {
  enum class Kind { Press, Release, DoubleClick, Enter, Move, Leave };
  enum class Button { None, Left, Right, Middle };
  Kind kind = Kind::Release;
  Button button = Button::None;
};

// One line of a tray icon's menu: an item (enabled, no keyboard accelerator) or a separator.
struct TrayMenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;    // items only: handed to the menu handler when the item is chosen
  std::string text;  // items only: shown as it is (no mnemonics)

  static TrayMenuEntry item(std::string id, std::string text) {
    return {Kind::Item, std::move(id), std::move(text)};
  }
  static TrayMenuEntry separator() { return {Kind::Separator, {}, {}}; }
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  // False: a left click does not open the menu (a right click always does).
  bool menu_on_left_click = false;
  // Show the application's default window icon when the shell has one.
  bool default_window_icon = true;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent& event)> on_icon;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows or hides the icon (it is never destroyed). Showing fails, and changes nothing, when the
  // desktop has no notification area to show it in.
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The icon registered under `id`, or nullptr. It lives as long as the shell.
  virtual TrayIcon* find(std::string_view id) = 0;
  // Builds the icon, registers it under `spec.id` and shows it. Fails, without registering
  // anything, when the desktop has no notification area (no tray host is running).
  virtual std::expected<TrayIcon*, std::string> build(TrayIconSpec spec) = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual Tray& tray() = 0;
};

// The tray of a shell that holds one; nullptr for a shell without a tray.
inline Tray* tray_of(WindowShell& shell) {
  auto* host = dynamic_cast<TrayHost*>(&shell);
  return host != nullptr ? &host->tray() : nullptr;
}

}  // namespace vm::platform
