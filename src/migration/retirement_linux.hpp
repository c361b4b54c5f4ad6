#pragma once
// The retirement's Linux layer: the retirement script's seven functions (Resolve-LegacyManagerRoot,
// Assert-MigrationTree, Move-MigrationTree, Assert-LegacyManagerSignature,
// Save-MigrationTransaction, Restore-MigrationTransaction, Invoke-LegacyMigration) in C++, over the
// registry, the process list, the shell links and the files, with the same undo record, order of
// work, messages and roll-back (see retirement.hpp).
//
// Where the script speaks of Windows, this layer reads:
// - a folder path is absolute when it begins with a single "/" (a drive letter and a colon have no
//   meaning here); the drive of the old manager's folder is the root folder, which is always there;
// - a reparse point (link or junction) is a symbolic link;
// - the old manager's shortcut is the launcher named by `RetirementPlaces::link_name` in the
//   Programs and Desktop folders, its target the first word of its Exec line;
// - the old manager runs when a process's executable is named "CorvaneManager.exe" or
//   "CorvaneManager" (letter case ignored).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "migration/retirement.hpp"
#include "platform/authenticode.hpp"

namespace vm {
namespace platform {
class Registry;
class ProcessTable;
}  // namespace platform

// Reads a program file's Authenticode signature as Windows reports it; fails with the system's
// text when the file cannot be examined.
using SignatureCheck = std::function<std::expected<platform::FileSignature, std::string>(
    const std::filesystem::path&)>;

// The folders the retirement works with.
struct RetirementPlaces {
  std::filesystem::path local_app_data;  // the old manager's default folder is in here
  // The user and system folders that the old manager's folder must not hold (the folders named
  // by USERPROFILE, APPDATA, LOCALAPPDATA and SystemRoot).
  std::vector<std::filesystem::path> guarded_folders;
  std::filesystem::path programs_folder;
  std::filesystem::path desktop_folder;  // empty when unknown
  std::string link_name;                 // the old manager's shortcut file name

  // The system's folders (environment variables and their fall-backs).
  static RetirementPlaces from_system();
};

// The points at which a removal has changed something, in the order they are passed.
namespace change_point {
inline constexpr std::string_view kRecordSaved = "record-saved";
inline constexpr std::string_view kMoved = "moved";
inline constexpr std::string_view kRegistrationCopied = "registration-copied";
inline constexpr std::string_view kShortcutRemoved = "shortcut-removed";
inline constexpr std::string_view kRunValueRemoved = "run-value-removed";
inline constexpr std::string_view kRegistrationRemoved = "registration-removed";
inline constexpr std::string_view kReceiptWritten = "receipt-written";
// Inside a roll-back.
inline constexpr std::string_view kFolderRestored = "folder-restored";
inline constexpr std::string_view kRegistrationRestored = "registration-restored";
inline constexpr std::string_view kShortcutsRestored = "shortcuts-restored";
inline constexpr std::string_view kStartupRestored = "startup-restored";
inline constexpr std::string_view kRecordRolledBack = "record-rolled-back";
}  // namespace change_point

class LinuxRetirement final : public LegacyRetirement {
 public:
  // Called after each change with its point; an error fails the step that made the change (tests
  // stop or fail a run there). None: nothing is called.
  using ChangeHook = std::function<std::expected<void, std::string>(std::string_view point)>;

  LinuxRetirement(platform::Registry& registry, const platform::ProcessTable& processes,
                  SignatureCheck signatures, RetirementPlaces places, ChangeHook hook = {});

  std::expected<std::string, std::string> run(bool removal) override;

 private:
  platform::Registry& registry_;
  const platform::ProcessTable& processes_;
  SignatureCheck signatures_;
  RetirementPlaces places_;
  ChangeHook hook_;
};

}  // namespace vm
