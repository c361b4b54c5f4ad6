#include "platform/linux/gtk/gtk_folder_picker.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace vm::platform::gtk {

namespace fs = std::filesystem;
using Answer = std::expected<std::optional<fs::path>, std::string>;

struct GtkFolderPicker::Shared {
  // One pick, from the blocking job's call to its answer.
  struct Pick {
    FolderPickRequest request;
    std::promise<Answer> promise;
    bool answered = false;                   // under `mutex`
    GtkFileChooserNative* dialog = nullptr;  // main thread only; while it is open
    gulong response_handler = 0;
  };
  // What a main-loop callback holds of a pick.
  struct Ticket {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Pick> pick;
  };

  std::mutex mutex;
  bool closed = false;                         // under `mutex`
  std::vector<std::shared_ptr<Pick>> waiting;  // under `mutex`
  GtkWindow* owner = nullptr;                  // main thread only; null once destroyed
  gulong owner_handler = 0;

  // Gives the pick its answer unless it has one already.
  void answer(const std::shared_ptr<Pick>& pick, Answer answer) {
    {
      std::lock_guard lock(mutex);
      if (pick->answered) return;
      pick->answered = true;
      std::erase(waiting, pick);
    }
    pick->promise.set_value(std::move(answer));
  }

  // Main thread.
  void close_all() {
    std::vector<std::shared_ptr<Pick>> open;
    {
      std::lock_guard lock(mutex);
      closed = true;
      open.swap(waiting);
      for (const auto& pick : open) pick->answered = true;
    }
    for (const auto& pick : open) {
      if (pick->dialog != nullptr) {
        GtkFileChooserNative* dialog = std::exchange(pick->dialog, nullptr);
        g_signal_handler_disconnect(dialog, pick->response_handler);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
        g_object_unref(dialog);
      }
      pick->promise.set_value(std::optional<fs::path>());
    }
  }
};

namespace {

using Shared = GtkFolderPicker::Shared;

// The folder of an accepted dialog. GTK answers a location as a GFile; only one with a path on
// this computer is of use to the program.
Answer chosen_folder(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return std::optional<fs::path>();
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (path == nullptr) return std::unexpected(std::string("the chosen folder is not on this PC"));
  fs::path folder(path);
  g_free(path);
  return std::optional<fs::path>(std::move(folder));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Copies: the ticket goes with the handler, which is disconnected below.
  const Shared::Ticket ticket = *static_cast<Shared::Ticket*>(data);
  Answer answer = std::optional<fs::path>();
  if (response == GTK_RESPONSE_ACCEPT) answer = chosen_folder(GTK_FILE_CHOOSER(dialog));
  if (ticket.pick->dialog != nullptr) {
    ticket.pick->dialog = nullptr;
    g_signal_handler_disconnect(dialog, ticket.pick->response_handler);
    g_object_unref(dialog);
  }
  ticket.shared->answer(ticket.pick, std::move(answer));
}

// Main thread.
void open_dialog(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Shared::Pick>& pick) {
  {
    std::lock_guard lock(shared->mutex);
    if (pick->answered) return;  // closed before its turn came
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(pick->request.title.c_str(), shared->owner,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), shared->owner != nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Without a start folder that exists the dialog opens in the home folder: where GTK opens it by
  // itself, its list of recent files, there is no folder to select and a typed one is not taken.
  std::error_code ec;
  const fs::path start = pick->request.start && fs::is_directory(*pick->request.start, ec)
                             ? *pick->request.start
                             : fs::path(g_get_home_dir());
  GFile* folder = g_file_new_for_path(start.c_str());
  gtk_file_chooser_set_current_folder_file(chooser, folder, nullptr);
  g_object_unref(folder);
  pick->dialog = dialog;
  pick->response_handler = g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new Shared::Ticket{shared, pick},
      [](gpointer data, GClosure*) { delete static_cast<Shared::Ticket*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

GtkFolderPicker::GtkFolderPicker(GtkWindow* owner) : shared_(std::make_shared<Shared>()) {
  shared_->owner = owner;
  if (owner != nullptr) {
    shared_->owner_handler =
        g_signal_connect(owner, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                           auto* shared = static_cast<Shared*>(data);
                           shared->owner = nullptr;
                           shared->owner_handler = 0;
                           shared->close_all();
                         }),
                         shared_.get());
  }
}

GtkFolderPicker::~GtkFolderPicker() {
  if (shared_->owner != nullptr && shared_->owner_handler != 0) {
    g_signal_handler_disconnect(shared_->owner, shared_->owner_handler);
  }
  shared_->owner = nullptr;
  shared_->close_all();
}

void GtkFolderPicker::close() {
  shared_->close_all();
}

std::expected<std::optional<fs::path>, std::string> GtkFolderPicker::pick_folder(
    const FolderPickRequest& request) {
  // The dialog opens from the main loop, which a wait on its own thread would stop for good.
  if (g_main_context_is_owner(g_main_context_default())) {
    return std::unexpected(std::string("the folder dialog cannot be awaited on the main thread"));
  }
  auto pick = std::make_shared<Shared::Pick>();
  pick->request = request;
  std::future<Answer> answer = pick->promise.get_future();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return std::optional<fs::path>();
    shared_->waiting.push_back(pick);
  }
  // Always through the loop, never on this thread, even while the loop does not run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* ticket = static_cast<Shared::Ticket*>(data);
        open_dialog(ticket->shared, ticket->pick);
        return G_SOURCE_REMOVE;
      },
      new Shared::Ticket{shared_, pick},
      [](gpointer data) { delete static_cast<Shared::Ticket*>(data); });
  return answer.get();
}

}  // namespace vm::platform::gtk
