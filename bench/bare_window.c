/* The smallest WebKitGTK 4.1 program with a window like the Manager's: one GtkWindow of the same
 * size holding one WebKitWebView with every setting at WebKit's default, showing a small page given
 * as text. bench/compare_idle.sh measures the Manager's start-up time and idle memory against it.
 *
 *   velmora-bare-window [TITLE]      (default title "Bare window")
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bare window</title>"
    "<style>body{margin:0;padding:48px;background:#0a0911;color:#ece9f4;"
    "font:16px/1.5 sans-serif}</style></head><body><h1>A bare window</h1>"
    "<p>One web view showing a small page, for comparison.</p></body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* title = argc > 1 ? argv[1] : "Bare window";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 1560, 960);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
