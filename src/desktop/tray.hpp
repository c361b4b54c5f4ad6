#pragma once
// The notification-area icon and close to tray: the icon "main" with its menu ("Open Velmora
// Manager", a separator, "Quit") and its handlers, and switching the feature on and off.
// Everything here runs on the main thread.
#include <expected>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"
#include "platform/tray.hpp"

namespace vm {
class App;
}

namespace vm::desktop {

inline constexpr std::string_view kTrayIconId = "main";

// The icon as it is built: id, tooltip, menu, handlers.
platform::TrayIconSpec tray_icon_spec(App& app);

// Shows (on) or hides (off) the icon "main", building it on the first switch on. Off without an
// icon is success. The error is the tray facility's text.
std::expected<void, std::string> set_tray(App& app, bool on);

// The icon's menu: "open" brings the window forward, "quit" ends the program with 0.
void on_tray_menu(App& app, std::string_view item_id);

// The icon's mouse events: the left button's release brings the window forward; nothing else
// does anything.
void on_tray_icon(App& app, const platform::TrayIconEvent& event);

// Switches close to tray on or off: the icon, the stored setting and `tray_on`. Failures (kind
// "io"): "the tray icon could not be added: {}" and the settings' save error.
std::expected<void, CommandError> set_close_to_tray(App& app, bool on);

}  // namespace vm::desktop
