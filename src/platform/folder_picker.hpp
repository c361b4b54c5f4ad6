#pragma once
// The system's folder-picker dialog: a title, a starting folder, and the folder the user chose or
// nothing when the dialog was dismissed. The program's window shell provides the real dialog; the
// scripted picker below answers from a list (tests, the harness).
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vm::platform {

struct FolderPickRequest {
  std::string title;
  std::optional<std::filesystem::path> start;  // the folder the dialog opens in, when known
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Blocks until the dialog closes (call it from a blocking job, never the main thread). The
  // chosen folder, none when dismissed, or why no dialog could be shown.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(
      const FolderPickRequest& request) = 0;
};

// Used while no dialog is available: every pick fails with that text.
class UnavailableFolderPicker final : public FolderPicker {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(
      const FolderPickRequest&) override {
    return std::unexpected(std::string("no folder dialog is available"));
  }
};

inline FolderPicker& unavailable_folder_picker() {
  static UnavailableFolderPicker picker;
  return picker;
}

// Answers each dialog with the next scripted answer: a folder, a dismissal (none) or a failure
// text. Once the script is used up every further dialog is dismissed. Every request is kept, and
// handed to `on_request` when one is set, before it is answered. Safe from several threads.
class ScriptedFolderPicker final : public FolderPicker {
 public:
  struct Failure {
    std::string text;
  };
  using Answer = std::variant<std::optional<std::filesystem::path>, Failure>;

  ScriptedFolderPicker() = default;
  explicit ScriptedFolderPicker(std::vector<Answer> script,
                                std::function<void(const FolderPickRequest&)> on_request = {})
      : script_(script.begin(), script.end()), on_request_(std::move(on_request)) {}

  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }

  std::vector<FolderPickRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(
      const FolderPickRequest& request) override {
    Answer answer = std::optional<std::filesystem::path>();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (on_request_) on_request_(request);
    if (auto* failure = std::get_if<Failure>(&answer)) return std::unexpected(failure->text);
    return std::get<std::optional<std::filesystem::path>>(std::move(answer));
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<FolderPickRequest> requests_;
  std::function<void(const FolderPickRequest&)> on_request_;
};

}  // namespace vm::platform
