/*
 * Hosts the page in a GTK window holding a WebKit web view, serves the bundled files under the
 * app's own scheme, and carries the page's calls and events. A call arrives in on_call as JSON
 * text, is checked and parsed, and goes either to window_action or to the installed invoke handler
 * with a PageReply that later posts the answer back to the main loop. emit goes the other way,
 * handing an event to the page through the deliver-event function. build must run before load, and
 * load waits while the loopback shop's certificate is still being checked on its own thread. run
 * turns the main loop until the window is destroyed, then closes the folder picker.
 */
#include "platform/linux/gtk/gtk_shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/config.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "platform/linux/gtk/channel_script.hpp"
#include "platform/linux/gtk/gtk_folder_picker.hpp"
#include "platform/linux/gtk/gtk_tray.hpp"
#include "platform/linux/web_compositing.hpp"

namespace vm::platform::gtk {
namespace {

using json::Json;

#ifdef VELMORA_DEV_FRONTEND
// Set in development-server builds: developer extras on, no content security policy of ours, and
// the flag is passed to is_app_url when origins are checked.
constexpr bool kDevFrontend = true;
#else
constexpr bool kDevFrontend = false;
#endif

// Runs a closure from the main loop; callable from any thread.
void post_to_main(std::function<void()> fn) {
  // The closure is boxed on the heap because a GSource carries only one pointer; the destroy
  // notify deletes the box once the source is removed.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes each posted closure run exactly once.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The window's icon, every size, for this window and as the application's default (which the
// tray shows). A picture that does not load is left out; with none the window has no icon of its
// own and nothing else changes.
void set_window_icon(GtkWindow* window, std::span<const app_icon::Image> images) {
  // The list holds its own reference to each pixbuf; GTK is handed the list, and the references
  // are dropped at the end.
  GList* pixbufs = nullptr;
  for (const app_icon::Image& image : images) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // Without a PNG loader none of the later images can load either, so the loop stops.
    if (loader == nullptr) break;
    GError* error = nullptr;
    if (gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); pixbuf != nullptr) {
        // The pixbuf belongs to the loader, which is unreferenced below, so it takes a reference
        // of its own first.
        pixbufs = g_list_append(pixbufs, g_object_ref(pixbuf));
      }
    } else {
      // A failed write still leaves the loader open; closing it, with the error ignored, finishes
      // it before it is dropped.
      gdk_pixbuf_loader_close(loader, nullptr);
      g_warning("the %d px window icon does not load: %s", image.size,
                error != nullptr ? error->message : "unknown error");
    }
    // error may have been set by either the write or the close, and is freed whichever set it.
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
  }
  // When no image loaded, the window and the application keep whatever icon they had.
  if (pixbufs == nullptr) return;
  gtk_window_set_default_icon_list(pixbufs);
  gtk_window_set_icon_list(window, pixbufs);
  g_list_free_full(pixbufs, g_object_unref);
}

// Whether `host` (as a URL gives it, an IPv6 address without brackets) is this machine's loopback.
bool is_loopback_host(const char* host) {
  if (g_ascii_strcasecmp(host, "localhost") == 0) return true;
  GInetAddress* address = g_inet_address_new_from_string(host);
  if (address == nullptr) return false;
  const bool loopback = g_inet_address_get_is_loopback(address) != FALSE;
  g_object_unref(address);
  return loopback;
}

// Demo and test builds: the shop runs on loopback with a certificate from a test CA that only the
// extra CA file vouches for, and the web view trusts the system's CAs alone, so every product
// picture would fail. The certificate the shop presents now is checked against exactly that CA
// file and the shop's host name (a TLS handshake with the file as the only trust store), and the
// web view is then told to accept exactly that certificate for exactly that host. Nothing else
// is trusted more; product builds have no extra CA file and never get here.
struct ShopCertificate {
  // Owned by whoever receives the struct, who must unreference it.
  GTlsCertificate* certificate = nullptr;  // a reference of its own
  std::string host;
};

// The handshake; blocking, so it runs off the main thread.
std::expected<ShopCertificate, std::string> verify_loopback_shop(const std::string& origin,
                                                                 const std::string& ca_file) {
  GError* error = nullptr;
  // Builds the error text from the pending GError, if any, and clears it so the next call can
  // reuse error.
  auto failure = [&error](std::string_view what) {
    std::string text = fmt::format("{}: {}", what, error != nullptr ? error->message : "failed");
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  };
  GUri* uri = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) return failure("the shop's origin does not parse");
  // A URI with no host gives an empty string, which the check below rejects.
  const std::string host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  const bool https = g_strcmp0(g_uri_get_scheme(uri), "https") == 0;
  const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443;
  g_uri_unref(uri);
  // Only an https origin on loopback is checked; anything else is refused before any file is read
  // or connection made.
  if (!https || host.empty() || !is_loopback_host(host.c_str())) {
    return std::unexpected("the shop is not an https origin on loopback");
  }

  GTlsDatabase* database = g_tls_file_database_new(ca_file.c_str(), &error);
  if (database == nullptr) return failure("the extra CA file does not load");
  GSocketConnectable* address = g_network_address_new(host.c_str(), static_cast<guint16>(port));
  GSocketClient* client = g_socket_client_new();
  // The connect gives up after 15 seconds rather than holding the thread without limit.
  g_socket_client_set_timeout(client, 15);
  std::expected<ShopCertificate, std::string> result;
  GSocketConnection* connection = g_socket_client_connect(client, address, nullptr, &error);
  GIOStream* tls = nullptr;
  if (connection == nullptr) {
    result = failure("the shop cannot be reached");
  } else if (tls = g_tls_client_connection_new(G_IO_STREAM(connection), address, &error);
             tls == nullptr) {
    result = failure("no TLS connection");
  } else {
    // Setting the database replaces the default trust store, so the handshake succeeds only with a
    // chain up to the extra CA file.
    g_tls_connection_set_database(G_TLS_CONNECTION(tls), database);
    if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &error)) {
      result = failure("the shop's certificate does not verify against the extra CA");
    } else if (GTlsCertificate* certificate =
                   g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls));
               certificate == nullptr) {
      result = std::unexpected("the shop presented no certificate");
    } else {
      // The peer certificate belongs to the connection, which is unreferenced below, so the result
      // takes its own reference.
      result = ShopCertificate{G_TLS_CERTIFICATE(g_object_ref(certificate)), host};
    }
    // The stream is closed, errors ignored, before its last reference goes.
    g_io_stream_close(tls, nullptr, nullptr);
  }
  // tls is still null when the connect failed, and the later objects were created on every path,
  // so each is released once.
  if (tls != nullptr) g_object_unref(tls);
  if (connection != nullptr) g_object_unref(connection);
  g_object_unref(client);
  g_object_unref(address);
  g_object_unref(database);
  return result;
}

// Wraps a value in the answer envelope: ok true with key "value" and value 3 gives
// {"ok":true,"value":3}.
std::string envelope_text(bool ok, const char* key, Json value) {
  Json answer = Json::object();
  answer["ok"] = ok;
  answer[key] = std::move(value);
  return json::dump_compact(answer);
}

// Answers one call of the page. Answers may come from any thread; the reply reaches WebKit on the
// main thread.
class PageReply final : public Reply {
 public:
  // Takes references on the reply and the script context so both outlive the signal handler, since
  // a command may answer long after on_call returned.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // The last owner may drop this reply on any thread, so the final unreferences are posted to the
  // main loop.
  ~PageReply() override {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    post_to_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 protected:
  // Success and both kinds of failure share one envelope; a plain error text becomes a JSON string
  // under "error".
  void send_ok(Json value) override { send(envelope_text(true, "value", std::move(value))); }
  void send_error(Json error) override { send(envelope_text(false, "error", std::move(error))); }
  void send_text(std::string text) override {
    send(envelope_text(false, "error", Json(std::move(text))));
  }

 private:
  void send(std::string text) {
    // The posted closure takes references of its own, so it does not depend on this object still
    // existing when it runs.
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    post_to_main([reply, context, text = std::move(text)] {
      // The page gets the envelope as a JavaScript string, the JSON text, and parses it there.
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The desktop shell on GTK, also the tray's host; the window, the view and every signal handler
// here are reached from the main thread.
class GtkShell final : public DesktopShell, public TrayHost {
 public:
  explicit GtkShell(const GeneratedContext& ctx) : ctx_(ctx) {}
  ~GtkShell() override = default;

  std::expected<void, std::string> build();
  void load();
#ifdef VELMORA_WINDOW_PROBE
  void add_probe(Probe probe);
#endif

  // WindowShell
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> fn) override {
    post_to_main(std::move(fn));
  }
  bool has_main_window() override {
    // window_ goes null in on_destroy, so this turns false once the window is destroyed.
    return window_ != nullptr;
  }
  void show() override {
    if (window_ != nullptr) gtk_widget_show(window_);
  }
  void hide() override {
    if (window_ != nullptr) gtk_widget_hide(window_);
  }
  void minimize() override {
    if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
  }
  void unminimize() override {
    if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void set_focus() override {
    if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
  }
  std::expected<bool, std::string> is_visible() override {
    if (window_ == nullptr) return std::unexpected("the window is gone");
    return gtk_widget_get_visible(window_) != FALSE;
  }
  std::expected<bool, std::string> is_minimized() override {
    if (window_ == nullptr) return std::unexpected("the window is gone");
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return false;  // not realised: not minimised either
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  void exit(int code) override {
    // Atomic because exit may run on any thread while run reads the code after the loop ends.
    exit_code_ = code;
    // GTK must be driven from the main loop; destroying the window reaches on_destroy, which quits
    // the loop, and with no window a running loop is quit directly.
    post_to_main([this] {
      if (window_ != nullptr) {
        gtk_widget_destroy(window_);  // ends the loop (on_destroy)
      } else if (gtk_main_level() > 0) {
        gtk_main_quit();
      }
    });
  }

  // DesktopShell
  void set_invoke_handler(InvokeHandler handler) override {
    invoke_ = std::move(handler);
  }
  void set_window_event_handler(WindowEventHandler handler) override {
    on_event_ = std::move(handler);
  }
  FolderPicker* folder_picker() override {
    return folder_picker_.get();
  }
  int run(std::function<void()> setup) override {
    // Posted rather than called, so setup runs inside the loop that gtk_main starts and can post,
    // wait and show windows like any other main-loop work.
    post_to_main(std::move(setup));
    gtk_main();
    // No dialog opens any more; a job still waiting for one hears none.
    if (folder_picker_) folder_picker_->close();
    // Whatever code the last exit call stored, or 0 if exit was never called.
    return exit_code_.load();
  }

  // TrayHost
  Tray& tray() override {
    return tray_;
  }

 private:
  // The static handlers receive the shell as their user-data pointer.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_call(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);

  bool from_app_origin() const;
  void trust_loopback_shop(WebKitWebContext* context);
  void window_action(const Json& args, const std::shared_ptr<Reply>& reply);
  void answer_asset(WebKitURISchemeRequest* request);

  GeneratedContext ctx_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  InvokeHandler invoke_;
  WindowEventHandler on_event_;
  GtkTray tray_;
  std::unique_ptr<GtkFolderPicker> folder_picker_;
  // Read after the loop by run; written by exit from any thread.
  std::atomic<int> exit_code_{0};
  // Main thread only: the shop's certificate is being checked; the page waits for it.
  bool trust_pending_ = false;
  // Set when load was asked for while the certificate check was still running; the check's result
  // then calls load again.
  bool load_waiting_ = false;
  // The last mouse press on the page, for a drag the page starts right after it.
  struct Press {
    // A button of 0 means no press has been seen yet, and start_dragging then does nothing.
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press_;
#ifdef VELMORA_WINDOW_PROBE
  std::function<void(std::string)> probe_sink_;
#endif
};

// Registration, trust and the channel are set up on the context and content manager before the
// view is created with them; a failure before the view exists returns an error and leaves no
// window.
std::expected<void, std::string> GtkShell::build() {
  const WindowConfig& w = ctx_.window;

  // The page's files, under the app's own scheme.
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme handler is passed the shell itself, with no destroy notify.
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure, pages under the scheme are treated like https ones, and marked CORS-enabled
  // they may make cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  // Only builds that carry an extra CA file start the shop check; with none the page loads at
  // once.
  if (!ctx_.extra_ca_file.empty()) trust_loopback_shop(context);

  // The command channel, installed before the bundle runs.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* channel = webkit_user_script_new(
      std::string(kChannelScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, channel);
  webkit_user_script_unref(channel);
  // The signal's detail is the handler name, so only messages sent to that handler reach on_call;
  // it is connected before the handler is registered so no call is lost.
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kChannelHandler).c_str(),
                   G_CALLBACK(&GtkShell::on_call), this);
  // A null world name registers the handler in the default script world, the one the channel
  // script runs in.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kChannelHandler, nullptr)) {
    g_object_unref(content);
    return std::unexpected("the command channel could not be registered");
  }

  // One page that never leaves its own origin: nothing to keep for going back, and the cache of a
  // program that shows a few dozen resources of its own and of the shop rather than the web.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Developer tools are on only in development-server builds.
  webkit_settings_set_enable_developer_extras(settings, kDevFrontend ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  // The policy the page gets even before any response header is seen. The development server's
  // page is not ours to police.
  const char* policy = kDevFrontend ? nullptr : ctx_.content_security_policy.c_str();
  // Context, content manager, settings and default policy are passed at construction because the
  // view takes them only then.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, "settings", settings,
                                       "default-content-security-policy", policy, nullptr));
  // The view holds its own references now, so the local ones are dropped.
  g_object_unref(content);
  g_object_unref(settings);

  // Colour bytes become GDK fractions: 255 gives 1.0 and 128 about 0.502.
  const GdkRGBA background{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0,
                           w.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  // This handler runs before the view's own; it returns FALSE, so the page still sees every press.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShell::on_button_press), this);
  // Files dropped onto the window do nothing.
  gtk_drag_dest_unset(GTK_WIDGET(view_));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, w.title.c_str());
  gtk_window_set_default_size(win, w.width, w.height);
  // Zeroed, and only the minimum size is read, as the hint mask says.
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (w.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(win, w.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(win, w.resizable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(win, TRUE);
  set_window_icon(win, ctx_.icon);

  GtkCssProvider* css = gtk_css_provider_new();
  // The window paints the page's background colour while the page has not painted yet; r=18, g=52,
  // b=86 gives "#123456". Alpha is left out of the CSS.
  const std::string css_text = fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}",
                                           w.background.r, w.background.g, w.background.b);
  gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
  // The picker gets the window so its dialogs are modal to it and close once it is destroyed.
  folder_picker_ = std::make_unique<GtkFolderPicker>(win);

  // The window stays hidden until the start-up shows it.
  if (w.visible) gtk_widget_show(window_);
  // The page is not loaded here; load does that, so a probe can be added first.
  return {};
}

// The handshake runs on a thread of its own while the window is built and shown; the page loads
// once the web view has its answer, so no picture of the shop is asked for before.
void GtkShell::trust_loopback_shop(WebKitWebContext* context) {
  // Set before the thread starts, so a load that follows build right away sees it and waits.
  trust_pending_ = true;
  // The thread works on copies of the origin and the CA path, so it reads nothing of the shell
  // while the main thread runs.
  std::thread([this, context, origin = ctx_.shop_origin, ca_file = ctx_.extra_ca_file] {
    auto verified = verify_loopback_shop(origin, ca_file);
    // The context and the load are main-thread work, so the result goes back through the loop; the
    // certificate reference the result carried is released here.
    post_to_main([this, context, verified = std::move(verified)] {
      if (verified) {
        webkit_web_context_allow_tls_certificate_for_host(context, verified->certificate,
                                                          verified->host.c_str());
        g_object_unref(verified->certificate);
      } else {
        log::warn(log::kDesktop, "the shop's pictures will not show: {}", verified.error());
      }
      trust_pending_ = false;
      // A load asked for while the check ran is made now, whether or not the certificate was
      // trusted.
      if (load_waiting_) load();
    });
  }).detach();
}

void GtkShell::load() {
  // Records whether to wait: build set trust_pending_, so the first load only marks load_waiting_,
  // and the check's callback clears pending and calls load again, which then loads.
  load_waiting_ = trust_pending_;
  // After the window is destroyed view_ is null and nothing loads.
  if (load_waiting_ || view_ == nullptr) return;
  // A development URL, when given, replaces the bundled entry page.
  webkit_web_view_load_uri(view_, ctx_.dev_url ? ctx_.dev_url->c_str() : ctx_.entry_url.c_str());
}

#ifdef VELMORA_WINDOW_PROBE
void GtkShell::add_probe(Probe probe) {
  probe_sink_ = std::move(probe.sink);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  // Injected at document end, after the page's own scripts have run.
  WebKitUserScript* script =
      webkit_user_script_new(probe.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(
      content, "script-message-received::probe",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        // A message whose value gives no string reaches the sink as empty text.
        if (shell->probe_sink_) shell->probe_sink_(text != nullptr ? text : "");
        g_free(text);
      }),
      this);
  // Registered after the signal is connected, so the first message is not missed.
  webkit_user_content_manager_register_script_message_handler(content, "probe");
}
#endif

// Success means the event was queued, not delivered; if the view is gone when the closure runs,
// the event is dropped.
std::expected<void, std::string> GtkShell::emit(std::string_view event, const Json& payload) {
  std::string name(event);
  // Serialised on the caller's thread so the closure carries only strings.
  std::string text = json::dump_compact(payload);
  post_to_main([this, name = std::move(name), text = std::move(text)] {
    if (view_ == nullptr) return;
    // The name and the payload travel as the function's arguments, not as script text, so no
    // quoting of either is needed.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", text.c_str());
    // The floating variant from g_variant_dict_end is taken by the call; no callback is given, so
    // the script's result is not read.
    webkit_web_view_call_async_javascript_function(
        view_, kDeliverEventBody.data(), static_cast<gssize>(kDeliverEventBody.size()),
        g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

bool GtkShell::from_app_origin() const {
  // The check uses the view's current page address, so calls are judged by the page that is
  // loaded.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && is_app_url(uri, kDevFrontend);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->answer_asset(request);
}

void GtkShell::answer_asset(WebKitURISchemeRequest* request) {
  // An unknown path gives null, as does any method but GET and HEAD, and both are answered 404.
  const assets::Asset* asset = asset_for_url(webkit_uri_scheme_request_get_uri(request));
  const std::string_view method = webkit_uri_scheme_request_get_http_method(request) != nullptr
                                      ? webkit_uri_scheme_request_get_http_method(request)
                                      : "GET";
  if (method != "GET" && method != "HEAD") asset = nullptr;

  GInputStream* stream = nullptr;
  // The stream borrows the bytes without a destroy notify, so the asset and the not-found text
  // must outlive it; the latter is static.
  gint64 size = 0;
  std::string content_type = "text/plain; charset=utf-8";
  if (asset != nullptr) {
    size = static_cast<gint64>(asset->bytes.size());
    stream = g_memory_input_stream_new_from_data(asset->bytes.data(), size, nullptr);
    content_type = std::string(asset->mime);
  } else {
    static constexpr std::string_view kNotFound = "not found";
    size = static_cast<gint64>(kNotFound.size());
    stream = g_memory_input_stream_new_from_data(kNotFound.data(), size, nullptr);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, asset != nullptr ? 200 : 404,
                                        asset != nullptr ? "OK" : "Not Found");
  // WebKit wants the bare type here; the charset travels in the header.
  const std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // The development server's page gets no policy of ours, as in build.
  if (!kDevFrontend) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                ctx_.content_security_policy.c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // no-cache makes WebKit ask the handler again instead of reusing a stored copy unchecked.
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  // Navigation and new-window requests are decided here; any other decision returns FALSE and
  // WebKit decides by default.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Only app addresses may be navigated to; a link to anywhere else does nothing.
      if (uri != nullptr && is_app_url(uri, kDevFrontend)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean GtkShell::on_call(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Checked before anything is parsed; a page of any other origin gets a plain error from WebKit,
  // not an envelope.
  if (!shell->from_app_origin()) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  auto answer = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    answer->refuse("a call must be the JSON text {\"cmd\",\"args\"}");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  // A null string becomes "", which fails to parse and is refused below.
  auto request = json::parse_strict(raw != nullptr ? raw : "");
  g_free(raw);
  if (!request || !request->is_object() || !request->contains("cmd") ||
      !(*request)["cmd"].is_string()) {
    answer->refuse("a call must be the JSON text {\"cmd\",\"args\"}");
    return TRUE;
  }
  std::string name = (*request)["cmd"].get<std::string>();
  // A missing or null "args" becomes an empty object; any other value is passed on as it is, even
  // a non-object.
  Json args = request->value("args", Json::object());
  if (args.is_null()) args = Json::object();
  // The window's own call is handled here and never reaches the command handler.
  if (name == kWindowCall) {
    shell->window_action(args, answer);
    return TRUE;
  }
  if (!shell->invoke_) {
    // Without an installed handler every command is answered as not found.
    answer->refuse(command_not_found_text(name));
    return TRUE;
  }
  // The shared reply moves into the call, which keeps it alive until the command answers.
  shell->invoke_(CommandCall{std::move(name), std::move(args), answer});
  return TRUE;
}

void GtkShell::window_action(const Json& args, const std::shared_ptr<Reply>& reply) {
  const Json* action = args.is_object() && args.contains("action") ? &args["action"] : nullptr;
  // A missing or non-string action, or a destroyed window, is refused like an unknown one.
  if (action == nullptr || !action->is_string() || window_ == nullptr) {
    reply->refuse("unknown window action");
    return;
  }
  const std::string what = action->get<std::string>();
  GtkWindow* win = GTK_WINDOW(window_);
  if (what == "minimize") {
    gtk_window_iconify(win);
  } else if (what == "toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (what == "close") {
    // The same road as the system's close request: the window-event hook may refuse it.
    gtk_window_close(win);
  } else if (what == "start_dragging") {
    // Starts the move from the last press on the page; with none recorded nothing moves, yet the
    // call still answers ok.
    if (last_press_.button != 0) {
      gtk_window_begin_move_drag(win, static_cast<gint>(last_press_.button), last_press_.x_root,
                                 last_press_.y_root, last_press_.time);
    }
  } else {
    reply->refuse("unknown window action");
    return;
  }
  // Answered once the action has been asked of GTK, not after the window has changed.
  reply->ok(nullptr);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The window-event handler returns true to keep the window; with no handler the close goes ahead
  // to destroy.
  if (shell->on_event_ &&
      shell->on_event_(WindowEvent{"main", WindowEvent::Kind::CloseRequested})) {
    return TRUE;  // refused: the window stays
  }
  return FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Nulled first so every later window call becomes a no-op or an error.
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  // The only window is gone: the run loop ends.
  gtk_main_quit();
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Double and triple clicks are not recorded; only single presses are, with root coordinates
  // truncated to whole pixels.
  if (event->type == GDK_BUTTON_PRESS) {
    shell->last_press_ = {event->button, static_cast<gint>(event->x_root),
                          static_cast<gint>(event->y_root), event->time};
  }
  return FALSE;
}

std::expected<std::unique_ptr<GtkShell>, std::string> build_shell(const GeneratedContext& ctx) {
  // Set before GTK starts, so the window class and application name take these values.
  g_set_prgname("velmora-manager");
  g_set_application_name(ctx.product_name.c_str());
  // Fails when no display can be opened; nothing is built then.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  auto shell = std::make_unique<GtkShell>(ctx);
  if (auto built = shell->build(); !built) return std::unexpected(built.error());
  return shell;
}

}  // namespace

// setenv with overwrite 0 keeps a value the user already set. It must run before WebKit sets up
// its display connection.
void prepare_process() {
  // WebKit reads its switch when it sets up its display connection and again in the page's
  // process, which inherits it; the programs this one starts inherit it too.
  if (platform::web_compositing_here() == platform::WebCompositing::Off) {
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  }
}

// build, then load; the load itself may wait for the shop's certificate check.
std::expected<std::unique_ptr<DesktopShell>, std::string> make_shell(const GeneratedContext& ctx) {
  auto shell = build_shell(ctx);
  if (!shell) return std::unexpected(shell.error());
  (*shell)->load();
  return std::unique_ptr<DesktopShell>(std::move(*shell));
}

#ifdef VELMORA_WINDOW_PROBE
std::expected<std::unique_ptr<DesktopShell>, std::string> make_probe_shell(
    const GeneratedContext& ctx, Probe probe) {
  // The probe is added before load so its script and handler are in place for the first page.
  auto shell = build_shell(ctx);
  if (!shell) return std::unexpected(shell.error());
  (*shell)->add_probe(std::move(probe));
  (*shell)->load();
  return std::unique_ptr<DesktopShell>(std::move(*shell));
}
#endif

}  // namespace vm::platform::gtk
