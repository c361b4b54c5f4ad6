#pragma once
// The application handle: the state plus the runtime and the platform facilities, reachable from
// every command, task and handler.
#include <filesystem>
#include <optional>

#include "base/runtime.hpp"
#include "lib/app_state.hpp"
#include "platform/authenticode.hpp"
#include "platform/folder_picker.hpp"
#include "platform/free_space.hpp"
#include "platform/opener.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/updater.hpp"
#include "platform/window_shell.hpp"

namespace vm {

// The facilities the program uses of the system; tests substitute their own. A facility left
// null is the system's own (the registry store, /proc, statvfs, the Authenticode check with the
// system's roots); the folder picker, left null, fails every pick.
struct Platform {
  platform::WindowShell* shell = nullptr;
  platform::Opener* opener = nullptr;
  platform::Registry* registry = nullptr;
  platform::ProcessTable* processes = nullptr;
  platform::FolderPicker* folder_picker = nullptr;
  platform::FreeSpace* free_space = nullptr;
  const platform::Authenticode* authenticode = nullptr;
  // Prepares the updater facility for one check and what follows it; left empty, every check
  // fails with "the updater is not available in this build".
  std::function<std::expected<std::shared_ptr<platform::Updater>, std::string>()> prepare_updater{};
  // The process's arguments, the program path first.
  std::vector<std::string> args{};
  // The file whose maker signature stands for this program's own (the finish of a move from the
  // old manager checks it); none: the running executable. On Linux the program is an ELF file,
  // which carries no Authenticode signature, so tests name a signed stand-in.
  std::optional<std::filesystem::path> signed_program_file{};
};

class App {
 public:
  App(AppState& state, Runtime& runtime, Platform platform)
      : state_(state), runtime_(runtime), platform_(platform) {}

  AppState& state() { return state_; }
  Runtime& runtime() { return runtime_; }
  platform::WindowShell& shell() { return *platform_.shell; }
  platform::Opener& opener() { return *platform_.opener; }
  platform::Registry& registry() {
    return platform_.registry != nullptr ? *platform_.registry : platform::system_registry();
  }
  platform::ProcessTable& processes() {
    return platform_.processes != nullptr ? *platform_.processes : platform::system_process_table();
  }
  platform::FolderPicker& folder_picker() {
    return platform_.folder_picker != nullptr ? *platform_.folder_picker
                                              : platform::unavailable_folder_picker();
  }
  std::expected<std::shared_ptr<platform::Updater>, std::string> prepare_updater() {
    if (!platform_.prepare_updater) {
      return std::unexpected("the updater is not available in this build");
    }
    return platform_.prepare_updater();
  }
  const std::vector<std::string>& args() const { return platform_.args; }
  platform::FreeSpace& free_space() {
    return platform_.free_space != nullptr ? *platform_.free_space : platform::system_free_space();
  }
  const std::optional<std::filesystem::path>& signed_program_file() const {
    return platform_.signed_program_file;
  }
  const platform::Authenticode& authenticode() {
    return platform_.authenticode != nullptr ? *platform_.authenticode
                                             : platform::system_authenticode();
  }

 private:
  AppState& state_;
  Runtime& runtime_;
  Platform platform_;
};

}  // namespace vm
