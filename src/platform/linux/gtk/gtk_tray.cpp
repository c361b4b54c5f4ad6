// GtkStatusIcon is deprecated in GTK 3 because Wayland desktops have no XEmbed tray, but it is
// still the one GTK facility for an X11 notification-area icon with separate left and right
// clicks; its deprecation warnings are switched off for this file only.
#define GDK_DISABLE_DEPRECATION_WARNINGS 1

#include "platform/linux/gtk/gtk_tray.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "platform/app_icon.hpp"

// Xlib's macro would shadow the enumerators of the same name.
#undef None

namespace vm::platform::gtk {
namespace {

constexpr const char* kNoTray = "no system tray is available";
// Used when the application has no default window icon, so that the icon can be seen at all.
constexpr const char* kFallbackIconName = "application-x-executable";
constexpr const char* kItemIdKey = "velmora-tray-item-id";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long the session bus may take to say whether a watcher is there.
constexpr int kBusTimeoutMs = 2000;

// The image of an indicator, which takes an icon name of the theme or an absolute file name (not
// pixels): the program's own icon as installed into the user's icon theme when it is there, else
// the theme's generic application icon. The one place the indicator's image is chosen.
std::string indicator_icon(const TrayIconSpec& spec) {
  if (spec.default_window_icon) {
    std::error_code ec;
    if (auto file = app_icon_file(256); std::filesystem::is_regular_file(file, ec)) {
      return file.string();
    }
  }
  return kFallbackIconName;
}

TrayIconEvent::Button button_of(guint button) {
  switch (button) {
    case 1:
      return TrayIconEvent::Button::Left;
    case 2:
      return TrayIconEvent::Button::Middle;
    case 3:
      return TrayIconEvent::Button::Right;
    default:
      return TrayIconEvent::Button::None;
  }
}

// An icon with the menu its TrayIconSpec names: plain items and separators whose choice reaches the
// menu handler.
class MenuIcon : public TrayIcon {
 public:
  explicit MenuIcon(TrayIconSpec spec) : spec_(std::move(spec)) {}
  ~MenuIcon() override {
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
  }
  MenuIcon(const MenuIcon&) = delete;
  MenuIcon& operator=(const MenuIcon&) = delete;

 protected:
  void create_menu() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayMenuEntry& entry : spec_.menu) {
      GtkWidget* line = nullptr;
      if (entry.kind == TrayMenuEntry::Kind::Separator) {
        line = gtk_separator_menu_item_new();
      } else {
        // A plain label: no mnemonic, no accelerator.
        line = gtk_menu_item_new_with_label(entry.text.c_str());
        g_object_set_data_full(G_OBJECT(line), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(line, "activate", G_CALLBACK(&MenuIcon::on_item), this);
      }
      gtk_widget_set_sensitive(line, TRUE);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), line);
      gtk_widget_show(line);
    }
  }

  TrayIconSpec spec_;
  GtkWidget* menu_ = nullptr;

 private:
  static void on_item(GtkMenuItem* item, gpointer self) {
    auto* icon = static_cast<MenuIcon*>(self);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr && icon->spec_.on_menu) icon->spec_.on_menu(std::string(id));
  }
};

// An XEmbed icon in an X11 system tray, with clicks of its own.
class StatusIcon final : public MenuIcon {
 public:
  explicit StatusIcon(TrayIconSpec spec) : MenuIcon(std::move(spec)) {}

  ~StatusIcon() override {
    if (icon_ != nullptr) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      gtk_status_icon_set_visible(icon_, FALSE);
      g_object_unref(icon_);
    }
  }

  void create() {
    create_menu();
    icon_ = gtk_status_icon_new();
    set_image();
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&StatusIcon::on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&StatusIcon::on_release), this);
    gtk_menu_set_screen(GTK_MENU(menu_), gtk_status_icon_get_screen(icon_));
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  std::expected<void, std::string> set_visible(bool visible) override {
    if (visible) {
      if (auto host = system_tray_available(); !host) return host;
    } else if (menu_ != nullptr) {
      gtk_menu_popdown(GTK_MENU(menu_));
    }
    gtk_status_icon_set_visible(icon_, visible ? TRUE : FALSE);
    return {};
  }

 private:
  void set_image() {
    if (spec_.default_window_icon) {
      GList* icons = gtk_window_get_default_icon_list();
      GdkPixbuf* largest = nullptr;
      for (GList* it = icons; it != nullptr; it = it->next) {
        auto* pixbuf = GDK_PIXBUF(it->data);
        if (largest == nullptr || gdk_pixbuf_get_width(pixbuf) > gdk_pixbuf_get_width(largest)) {
          largest = pixbuf;
        }
      }
      if (largest != nullptr) gtk_status_icon_set_from_pixbuf(icon_, largest);
      g_list_free(icons);
      if (largest != nullptr) return;
      if (const gchar* name = gtk_window_get_default_icon_name(); name != nullptr && *name != 0) {
        gtk_status_icon_set_from_icon_name(icon_, name);
        return;
      }
    }
    gtk_status_icon_set_from_icon_name(icon_, kFallbackIconName);
  }

  void deliver(const TrayIconEvent& event) {
    if (spec_.on_icon) spec_.on_icon(event);
  }

  // Both handlers answer TRUE: the icon's own reactions (activate, popup-menu) never run, so the
  // clicks mean exactly what the handlers make of them.
  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* icon = static_cast<StatusIcon*>(self);
    const auto button = button_of(event->button);
    if (event->type == GDK_BUTTON_PRESS) {
      icon->deliver({TrayIconEvent::Kind::Press, button});
    } else if (event->type == GDK_2BUTTON_PRESS) {
      icon->deliver({TrayIconEvent::Kind::DoubleClick, button});
    }
    return TRUE;
  }

  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* icon = static_cast<StatusIcon*>(self);
    const auto button = button_of(event->button);
    icon->deliver({TrayIconEvent::Kind::Release, button});
    const bool opens_menu =
        button == TrayIconEvent::Button::Right ||
        (button == TrayIconEvent::Button::Left && icon->spec_.menu_on_left_click);
    if (opens_menu && icon->menu_ != nullptr) {
      gtk_menu_popup_at_pointer(GTK_MENU(icon->menu_), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
  }

  GtkStatusIcon* icon_ = nullptr;
};

// A StatusNotifierItem (through libayatana-appindicator), for desktops whose tray is a
// StatusNotifierWatcher on the session bus: KDE Plasma, GNOME with its AppIndicator extension, and
// most Wayland panels. Such a host shows the item's menu on a click and hands the program no
// click of its own, so the menu leads with "Open".
class IndicatorIcon final : public MenuIcon {
 public:
  explicit IndicatorIcon(TrayIconSpec spec) : MenuIcon(std::move(spec)) {}

  ~IndicatorIcon() override {
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
  }

  void create() {
    create_menu();
    const std::string icon = indicator_icon(spec_);
    indicator_ = app_indicator_new(indicator_id().c_str(), icon.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  std::expected<void, std::string> set_visible(bool visible) override {
    if (visible) {
      if (!status_notifier_watcher_present()) {
        // The library falls back to an XEmbed icon of its own while the watcher is gone.
        if (auto host = system_tray_available(); !host) return host;
      }
    } else {
      gtk_menu_popdown(GTK_MENU(menu_));
    }
    app_indicator_set_status(indicator_,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

 private:
  // The item's id on the bus (also part of its object path): the program's name and the icon's
  // id, letters, digits and "_" only.
  std::string indicator_id() const {
    const gchar* program = g_get_prgname();
    std::string id = fmt::format("{}_{}", program != nullptr ? program : "velmora", spec_.id);
    for (char& c : id) {
      if (!g_ascii_isalnum(c)) c = '_';
    }
    return id;
  }

  AppIndicator* indicator_ = nullptr;
};

}  // namespace

bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

std::expected<void, std::string> system_tray_available() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::unexpected(kNoTray);
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection =
      fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  if (XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) == 0) {  // no owner
    return std::unexpected(kNoTray);
  }
  return {};
}

GtkTray::GtkTray() = default;
GtkTray::~GtkTray() = default;

TrayIcon* GtkTray::find(std::string_view id) {
  for (const Entry& entry : icons_) {
    if (entry.id == id) return entry.icon.get();
  }
  return nullptr;
}

std::expected<TrayIcon*, std::string> GtkTray::build(TrayIconSpec spec) {
  std::string id = spec.id;
  std::unique_ptr<TrayIcon> icon;
  if (status_notifier_watcher_present()) {
    auto indicator = std::make_unique<IndicatorIcon>(std::move(spec));
    indicator->create();
    icon = std::move(indicator);
  } else if (auto host = system_tray_available(); host) {
    auto status = std::make_unique<StatusIcon>(std::move(spec));
    status->create();
    icon = std::move(status);
  } else {
    return std::unexpected(host.error());
  }
  TrayIcon* made = icon.get();
  icons_.push_back({std::move(id), std::move(icon)});
  return made;
}

}  // namespace vm::platform::gtk
