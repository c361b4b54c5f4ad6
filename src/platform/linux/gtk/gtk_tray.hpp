#pragma once
// The GTK shell's tray. Where a StatusNotifierWatcher is on the session bus (KDE Plasma, GNOME
// with its AppIndicator extension, Wayland panels), an icon is a StatusNotifierItem made by
// libayatana-appindicator; otherwise, where an X11 system-tray host runs (a panel's notification
// area, trayer, stalonetray), it is a GtkStatusIcon, an XEmbed tray icon. The choice is made when
// the icon is built. No GTK type appears here.
//
// An indicator has no click of its own: its host opens the menu on a click, so there the menu's
// "Open" item is the way back to the window. The XEmbed icon keeps separate clicks: a left click
// brings the window forward and only a right click opens the menu.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"

namespace vm::platform::gtk {

// Whether a system-tray host runs on the default display: an X11 display whose
// "_NET_SYSTEM_TRAY_S<screen>" selection has an owner. The error says there is none.
std::expected<void, std::string> system_tray_available();

// Whether the session bus has an owner of "org.kde.StatusNotifierWatcher". False without a
// session bus.
bool status_notifier_watcher_present();

class GtkTray final : public Tray {
 public:
  GtkTray();
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  TrayIcon* find(std::string_view id) override;
  std::expected<TrayIcon*, std::string> build(TrayIconSpec spec) override;

 private:
  struct Entry {
    std::string id;
    std::unique_ptr<TrayIcon> icon;
  };
  std::vector<Entry> icons_;
};

}  // namespace vm::platform::gtk
