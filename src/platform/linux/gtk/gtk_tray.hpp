#pragma once
// The GTK shell's tray: each icon is a GtkStatusIcon, an XEmbed tray icon that any system-tray
// host of an X11 desktop (a panel's notification area, trayer, stalonetray) embeds. No GTK type
// appears here.
//
// Why not AppIndicator: an indicator has no click of its own (every click opens its menu), so a
// left click could not bring the window forward while only a right click opens the menu.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"

namespace vm::platform::gtk {

// Whether a system-tray host runs on the default display: an X11 display whose
// "_NET_SYSTEM_TRAY_S<screen>" selection has an owner. The error says there is none.
std::expected<void, std::string> system_tray_available();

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
