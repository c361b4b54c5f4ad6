/*
 * Builds and drives the notification-area icon and the close-to-tray switch. set_close_to_tray
 * changes the feature through set_tray, which looks the icon up by kTrayIconId in the shell's tray
 * and either toggles its visibility or builds it from tray_icon_spec. The spec's handlers route
 * menu clicks and mouse events back to on_tray_menu and on_tray_icon. Both handlers capture the
 * App by reference, so the App must outlive the icon. The choice is saved through the settings and
 * mirrored in state.tray_on.
 */
#include "desktop/tray.hpp"

#include <fmt/format.h>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "lib/app.hpp"
#include "lib/run.hpp"

namespace vm::desktop {

using platform::TrayIconEvent;
using platform::TrayMenuEntry;

platform::TrayIconSpec tray_icon_spec(App& app) {
  platform::TrayIconSpec spec;
  spec.id = std::string(kTrayIconId);
  spec.tooltip = std::string(kProductName);
  spec.menu = {TrayMenuEntry::item("open", fmt::format("Open {}", kProductName)),
               TrayMenuEntry::separator(), TrayMenuEntry::item("quit", "Quit")};
  // A left click goes to on_tray_icon, which brings the window forward, instead of opening the
  // menu.
  spec.menu_on_left_click = false;
  spec.default_window_icon = true;
  spec.on_menu = [&app](const std::string& item_id) { on_tray_menu(app, item_id); };
  spec.on_icon = [&app](const TrayIconEvent& event) { on_tray_icon(app, event); };
  return spec;
}

std::expected<void, std::string> set_tray(App& app, bool on) {
  platform::Tray* tray = platform::tray_of(app.shell());
  // A shell without a tray has nothing to hide, so switching off there succeeds.
  if (tray == nullptr) {
    if (!on) return {};
    return std::unexpected("this window shell has no system tray");
  }
  // An icon built earlier is only shown or hidden, never built a second time.
  if (platform::TrayIcon* icon = tray->find(kTrayIconId); icon != nullptr) {
    return icon->set_visible(on);
  }
  if (!on) return {};
  auto built = tray->build(tray_icon_spec(app));
  if (!built) return std::unexpected(built.error());
  return {};
}

void on_tray_menu(App& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app.shell().exit(0);
  }
}

void on_tray_icon(App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Release && event.button == TrayIconEvent::Button::Left) {
    show_main_window(app);
  }
}

std::expected<void, CommandError> set_close_to_tray(App& app, bool on) {
  AppState& state = app.state();
  if (on) {
    // The icon comes first, so a failed icon leaves neither the setting saved nor tray_on set.
    if (auto shown = set_tray(app, true); !shown) {
      return std::unexpected(
          command_error("io", fmt::format("the tray icon could not be added: {}", shown.error())));
    }
    if (auto saved = save_close_to_tray(true); !saved) {
      return std::unexpected(command_error("io", saved.error()));
    }
    state.tray_on.store(true);
  } else {
    // tray_on is cleared before anything can fail, so it is off even when saving the setting
    // fails.
    state.tray_on.store(false);
    if (auto saved = save_close_to_tray(false); !saved) {
      return std::unexpected(command_error("io", saved.error()));
    }
    // A failure to hide the icon is only logged; the switch still succeeds.
    if (auto hidden = set_tray(app, false); !hidden) {
      log::warn(log::kDesktop, "the tray icon could not be removed: {}", hidden.error());
    }
    // A window hidden into the tray would have no way back.
    platform::WindowShell& shell = app.shell();
    if (shell.has_main_window()) {
      if (auto visible = shell.is_visible(); visible && !*visible) show_main_window(app);
    }
  }
  log::info(log::kDesktop, "close to the system tray {}", on ? "on" : "off");
  return {};
}

}  // namespace vm::desktop
