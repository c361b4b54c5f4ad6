#pragma once
// The window's folder dialog: a GtkFileChooserNative in folder mode, which is the desktop's
// file-chooser portal where GTK uses one and GTK's own dialog otherwise. Each dialog belongs to
// the owner window, modal to it, and is opened on the main thread; the caller, a blocking job,
// waits for its answer while the main loop runs on.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/folder_picker.hpp"

typedef struct _GtkWindow GtkWindow;

namespace vm::platform::gtk {

class GtkFolderPicker final : public FolderPicker {
 public:
  // Main thread. Once `owner` is destroyed (or `close` was called) every open dialog closes and
  // answers none, and so does every later pick: nobody is left waiting for a window that is gone.
  explicit GtkFolderPicker(GtkWindow* owner);
  ~GtkFolderPicker() override;
  GtkFolderPicker(const GtkFolderPicker&) = delete;
  GtkFolderPicker& operator=(const GtkFolderPicker&) = delete;

  // Any thread but the main one, whose loop must run for the dialog to show.
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(
      const FolderPickRequest& request) override;

  // Main thread: closes the open dialogs, each answering none, and answers none from now on.
  void close();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vm::platform::gtk
