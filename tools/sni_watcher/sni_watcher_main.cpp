// velmora-sni-watcher: a minimal StatusNotifierWatcher for tests, the part of a desktop's tray
// (KDE Plasma, GNOME's AppIndicator extension) that items register with. Run it on a private
// session bus:
//
//   dbus-run-session --config-file=FILE -- velmora-sni-watcher
//
// It owns "org.kde.StatusNotifierWatcher", says that a tray host is registered, and writes one
// JSON line per event to standard output:
//   {"ready":true,"bus":"unix:path=..."}        the name is owned; the bus's address
//   {"registered":{"service":":1.4","path":"/org/ayatana/NotificationItem/x"}}
//   {"lost":true}                               the name was lost (then it exits 1)
// Lines on standard input ask about the last registered item:
//   item        -> {"item":{"Id":…,"Title":…,"Status":…,"IconName":…,"Menu":…}}
//   menu        -> {"menu":[{"id":1,"type":"standard","label":"Open …","enabled":true},…]}
//                  (the top level of its com.canonical.dbusmenu layout)
//   click ID    -> {"clicked":ID}  (the host's "clicked" event on that menu entry, answered)
//   send-click ID -> {"sent":ID}    (the same event with no answer asked for, once it is on the
//                                    bus: for an entry that ends the program, which may be gone
//                                    before its answer would have left it)
// A request that fails answers {"error":"…"}. It exits 0 when its input ends.
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Serves a StatusNotifierWatcher object on the session bus and reports each event as one JSON line
// on standard output. main connects to the bus, registers the interface described here with
// on_method and on_property, claims the well-known name and watches standard input, all on one
// GLib main loop with one Watcher as their shared state. on_method appends each registration to
// Watcher::items, and each request read from standard input is sent to the last entry of that
// list. Except send-click, those requests use blocking calls that hold the main loop until the
// item answers or the timeout passes. End of input or losing the name stops the loop, and
// exit_code becomes the process status.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Generous: on a busy two-core machine the item's program may take a while to answer.
constexpr int kCallTimeoutMs = 60000;

// A registered item: the bus or unique name to call, and the object path on it; service + path is
// the string used in the signal and in RegisteredStatusNotifierItems.
struct Item {
  std::string service;
  std::string path;
};

struct Watcher {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  // Kept in registration order, duplicates included, and never shrunk; every request addresses
  // back().
  std::vector<Item> items;
  // Bytes read from standard input after the last newline, kept until their line is complete.
  std::string input;
  int exit_code = 0;
};

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Flushes after each line so a reader on a pipe sees every event at once instead of when the
// buffer fills.
void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_error(const std::string& text) {
  emit("{\"error\":" + json_string(text) + "}");
}

void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
               gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from params, which stays alive for this whole call.
    g_variant_get(params, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or a bus name.
    Item item;
    // Example: sender ":1.4" passing "/org/ayatana/NotificationItem/x" gives that path on ":1.4";
    // passing "org.x.Item" gives service "org.x.Item" with path "/StatusNotifierItem".
    if (service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service, "/StatusNotifierItem"};
    }
    w->items.push_back(item);
    // The caller is answered before the signal and the JSON line go out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string full = item.service + item.path;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
    emit("{\"registered\":{\"service\":" + json_string(item.service) +
         ",\"path\":" + json_string(item.path) + "}}");
  } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
    // Hosts are accepted but not recorded; IsStatusNotifierHostRegistered answers true regardless.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// Any property other than the first two gets the item list; the XML declares only three readable
// properties, so that case is RegisteredStatusNotifierItems.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property, GError**, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const Item& item : w->items) {
    g_variant_builder_add(&names, "s", (item.service + item.path).c_str());
  }
  return g_variant_builder_end(&names);
}

// A synchronous call to the last registered item; none (and an error line) on failure.
GVariant* call_item(Watcher* w, const std::string& path, const char* interface, const char* method,
                    GVariant* params, const GVariantType* reply) {
  if (w->items.empty()) {
    // params arrives floating from g_variant_new; since no call will consume it, sinking then
    // unreffing frees it.
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    emit_error("no item is registered");
    return nullptr;
  }
  GError* error = nullptr;
  // The call consumes the floating params; a reply of another type than reply comes back as an
  // error, and the wait is bounded by kCallTimeoutMs.
  GVariant* result = g_dbus_connection_call_sync(
      w->bus, w->items.back().service.c_str(), path.c_str(), interface, method, params, reply,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (result == nullptr) {
    emit_error(error->message);
    g_error_free(error);
  }
  return result;
}

// Returns "" for a missing key and for a value that is not a string or object path, so the output
// cannot tell those apart from an empty string.
std::string string_of(GVariant* dict, const char* key) {
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (value == nullptr) return {};
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return out;
}

void show_item(Watcher* w) {
  // The same check is in call_item, but this one returns before the GetAll arguments are built.
  if (w->items.empty()) return emit_error("no item is registered");
  GVariant* reply =
      call_item(w, w->items.back().path, "org.freedesktop.DBus.Properties", "GetAll",
                g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"));
  if (reply == nullptr) return;
  // Child 0 of "(a{sv})" is the property dictionary.
  GVariant* props = g_variant_get_child_value(reply, 0);
  std::string line = "{\"item\":{";
  bool first = true;
  // The five keys always appear in this order, each as "" when the item lacks it.
  for (const char* key : {"Id", "Title", "Status", "IconName", "Menu"}) {
    if (!first) line += ",";
    first = false;
    line += json_string(key) + ":" + json_string(string_of(props, key));
  }
  emit(line + "}}");
  g_variant_unref(props);
  g_variant_unref(reply);
}

std::string menu_path(Watcher* w) {
  // With no item, call_item emits the error and returns before "/" is used.
  GVariant* reply = call_item(
      w, w->items.empty() ? "/" : w->items.back().path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return {};
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  // The "(v)" reply is unwrapped twice: the tuple's child, then the variant inside it.
  GVariant* value = g_variant_get_variant(boxed);
  std::string path;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    path = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  // Reached after a successful call whose Menu value is empty or of another type; failed calls
  // have already printed their own error.
  if (path.empty()) emit_error("the item has no menu");
  return path;
}

void show_menu(Watcher* w) {
  const std::string path = menu_path(w);
  if (path.empty()) return;
  // An empty property-name list asks GetLayout for all properties of each entry.
  const gchar* none[] = {nullptr};
  // Parent 0 with depth 1 asks for the root's direct children only, so submenus are listed but not
  // expanded.
  GVariant* reply =
      call_item(w, path, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii^as)", 0, 1, none), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return;
  // In "(u(ia{sv}av))" child 1 is the root layout, and its child 2 is the array of children, each
  // a boxed (ia{sv}).
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::string line = "{\"menu\":[";
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    std::string type = string_of(props, "type");
    // A missing type is reported as "standard" and a missing enabled as true.
    if (type.empty()) type = "standard";
    bool enabled = true;
    // Looking up with an expected type makes a non-boolean "enabled" count as absent.
    if (GVariant* e = g_variant_lookup_value(props, "enabled", G_VARIANT_TYPE_BOOLEAN)) {
      enabled = g_variant_get_boolean(e) != FALSE;
      g_variant_unref(e);
    }
    if (i > 0) line += ",";
    line += "{\"id\":" + std::to_string(id) + ",\"type\":" + json_string(type) +
            ",\"label\":" + json_string(string_of(props, "label")) +
            ",\"enabled\":" + (enabled ? "true" : "false") + "}";
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  emit(line + "]}");
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
}

void click(Watcher* w, int id) {
  const std::string path = menu_path(w);
  if (path.empty()) return;
  // Event arguments are the entry id, "clicked", an int32 0 as data and timestamp 0; a null reply
  // type accepts any answer, and "clicked" is printed only once the item has answered.
  GVariant* reply =
      call_item(w, path, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return;
  g_variant_unref(reply);
  emit("{\"clicked\":" + std::to_string(id) + "}");
}

void send_click(Watcher* w, int id) {
  const std::string path = menu_path(w);
  if (path.empty()) return;
  // Built by hand so the NO_REPLY_EXPECTED flag can be set, which the call helpers do not offer.
  GDBusMessage* message = g_dbus_message_new_method_call(
      w->items.back().service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event");
  g_dbus_message_set_body(message,
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  GError* error = nullptr;
  // The && makes the flush run only after a successful send, so error holds whichever step failed;
  // flush_sync returns once the message is written, so "sent" does not mean the item acted.
  const bool sent = g_dbus_connection_send_message(w->bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                   nullptr, &error) &&
                    g_dbus_connection_flush_sync(w->bus, nullptr, &error);
  g_object_unref(message);
  if (!sent) {
    emit_error(error->message);
    g_error_free(error);
    return;
  }
  emit("{\"sent\":" + std::to_string(id) + "}");
}

// Commands match exactly or by prefix with one space; "click" alone or "Click 3" is an unknown
// request, and empty lines are ignored.
void run_command(Watcher* w, const std::string& line) {
  if (line == "item") {
    show_item(w);
  } else if (line == "menu") {
    show_menu(w);
  } else if (line.rfind("click ", 0) == 0) {
    // atoi yields 0 for text that is not a number, so "click x" clicks entry 0.
    click(w, std::atoi(line.c_str() + 6));
  } else if (line.rfind("send-click ", 0) == 0) {
    send_click(w, std::atoi(line.c_str() + 11));
  } else if (!line.empty()) {
    emit_error("unknown request: " + line);
  }
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  char buf[4096];
  // One read per wakeup; it returns 0 at end of input, which the HUP condition also reports.
  ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
  while (got < 0 && errno == EINTR) got = ::read(STDIN_FILENO, buf, sizeof buf);
  if (got > 0) w->input.append(buf, static_cast<std::size_t>(got));
  // Runs every complete line buffered so far; a partial line waits for the next read.
  for (std::size_t eol; (eol = w->input.find('\n')) != std::string::npos;) {
    const std::string line = w->input.substr(0, eol);
    w->input.erase(0, eol + 1);
    run_command(w, line);
  }
  // At end of input or a read error any unfinished last line is dropped, and main returns
  // exit_code, which is still 0 unless the name was lost.
  if (got <= 0) {
    g_main_loop_quit(w->loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
  // Reports the address from the environment, or "" when it is unset.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  emit(std::string("{\"ready\":true,\"bus\":") + json_string(address != nullptr ? address : "") +
       "}");
}

// With DO_NOT_QUEUE this also runs at startup if another connection already owns the name.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  emit("{\"lost\":true}");
  w->exit_code = 1;
  g_main_loop_quit(w->loop);
}

}  // namespace

int main() {
  Watcher w;
  GError* error = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (w.bus == nullptr) {
    std::fprintf(stderr, "velmora-sni-watcher: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (node == nullptr) {
    std::fprintf(stderr, "velmora-sni-watcher: %s\n", error->message);
    return 1;
  }
  // No set_property handler, matching the read-only properties in the XML.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  // The object is exported before the name is requested, so calls that arrive once the name is
  // owned find it.
  if (g_dbus_connection_register_object(w.bus, "/StatusNotifierWatcher", node->interfaces[0],
                                        &vtable, &w, nullptr, &error) == 0) {
    std::fprintf(stderr, "velmora-sni-watcher: %s\n", error->message);
    return 1;
  }
  w.loop = g_main_loop_new(nullptr, FALSE);
  // Returns at once; acquired or lost is reported from inside the main loop.
  g_bus_own_name_on_connection(w.bus, "org.kde.StatusNotifierWatcher",
                               G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired, on_name_lost,
                               &w, nullptr);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  // HUP and ERR are watched too, so a closed or failing input still wakes on_input and ends the
  // loop.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &w);
  g_main_loop_run(w.loop);
  g_io_channel_unref(input);
  g_dbus_node_info_unref(node);
  g_object_unref(w.bus);
  return w.exit_code;
}
