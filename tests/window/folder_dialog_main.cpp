// velmora-folder-dialog: the window's folder dialog with a plain GTK window as its owner, for the
// window tests that need to end the owner while a dialog is open.
//
// Shows a window titled "Dialog owner", then prints {"step":"shown"}. Each line of standard input
// is one request:
//   pick TITLE    a thread of its own asks for a folder with a dialog titled TITLE and prints
//                 {"step":"answer","title":TITLE,"folder":PATH or null} or {..., "error":TEXT}
//   close-owner   destroys the owner window
// The program ends with 0 once its input has ended and every pick has its answer.
#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk/gtk_folder_picker.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::mutex out_mutex;

void print(const Json& line) {
  std::lock_guard lock(out_mutex);
  const std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("cannot open the display\n", stderr);
    return 2;
  }
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(owner), "Dialog owner");
  gtk_window_set_default_size(GTK_WINDOW(owner), 400, 300);
  vm::platform::gtk::GtkFolderPicker picker(GTK_WINDOW(owner));
  g_signal_connect(owner, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     print({{"step", "shown"}});
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show(owner);

  std::thread reader([&picker, &owner] {
    std::vector<std::thread> picks;
    for (std::string line; std::getline(std::cin, line);) {
      if (line.starts_with("pick ")) {
        picks.emplace_back([&picker, title = line.substr(5)] {
          auto answer = picker.pick_folder({title, std::nullopt});
          Json out = {{"step", "answer"}, {"title", title}};
          if (!answer) {
            out["error"] = answer.error();
          } else {
            out["folder"] = *answer ? Json((*answer)->string()) : Json(nullptr);
          }
          print(out);
        });
      } else if (line == "close-owner") {
        on_main([&owner] {
          if (owner != nullptr) gtk_widget_destroy(std::exchange(owner, nullptr));
        });
      }
    }
    for (std::thread& pick : picks) pick.join();
    on_main([] { gtk_main_quit(); });
  });
  gtk_main();
  reader.join();
  return 0;
}
