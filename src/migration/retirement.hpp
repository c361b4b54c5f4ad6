#pragma once
// The retirement of the old manager: it inspects whether the old manager can be retired, or
// retires it (moves its program folder aside as a recovery backup and removes its registration,
// shortcuts and start-with-Windows values) under an undo record flushed to disk before anything
// changes, rolling back on any failure, in the same run or in a later one.
//
// Two layers do the work. On Windows it is the retirement script (retirement_script.ps1, shipped
// inside the program as plain text) run through `run_powershell_script`; on Linux, where there is
// no PowerShell, `LinuxRetirement` (retirement_linux.hpp) performs the script's seven functions in
// C++ over the registry emulation, the shell-link layer and the file layer, with the same files,
// the same order of work, the same messages and the same roll-back. Both answer what the script
// would: its standard output, or its error text (a message followed by a line break).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vm {
namespace platform {
class Registry;
class ProcessTable;
class Authenticode;
struct FileSignature;
}  // namespace platform

// The answer of a run that found the old manager's executable missing and left it in place.
inline constexpr std::string_view kLegacyExecutableMissing = "legacy-executable-missing";
inline constexpr std::string_view kLegacyUnexpectedResult =
    "The old Manager inspection returned an unexpected result. Contact support.";

// The old manager's executable, its per-user Apps-and-features key and the user's
// start-with-Windows key (both under HKCU), and what its registration must say to be recognised
// (letter case counts).
inline constexpr std::string_view kLegacyManagerExe = "CorvaneManager.exe";
inline constexpr std::string_view kLegacyUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\CorvaneManager";
inline constexpr std::string_view kLegacyRunKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kLegacyDisplayName = "Velmora Manager";
inline constexpr std::string_view kLegacyPublisher = "Velmora";

// Files of the retirement.
inline constexpr std::string_view kTransactionSuffix = ".migration-transaction.json";
inline constexpr std::string_view kBackupSuffix = ".migration-backup";
inline constexpr std::string_view kRegistrationCopyName = "migration-registration.json";
inline constexpr std::string_view kReceiptName = "velmora-migration-receipt.json";

// The messages the retirement fails with. The script holds each of them word for word (a test
// parses the script and looks for every text between the two marks below); "{}" stands for the
// signature status, which the script writes as $($sig.Status).
namespace retirement_text {
// messages: begin
inline constexpr std::string_view kLocationInvalid =
    "The old Manager installation location is invalid. Its files have been kept.";
inline constexpr std::string_view kNotDedicated =
    "The old Manager needs a dedicated CorvaneManager folder. Its files have been kept.";
inline constexpr std::string_view kIncludesUserFolder =
    "The old Manager location includes a user or system folder. Its files have been kept.";
inline constexpr std::string_view kNotAFolder = "The old Manager directory is not a folder.";
inline constexpr std::string_view kLinkedFolder =
    "Linked folders cannot be migrated automatically.";
inline constexpr std::string_view kLinkedInside =
    "The old Manager contains a linked file or folder.";
inline constexpr std::string_view kUnexpectedPath =
    "The old Manager path is not the expected installation.";
inline constexpr std::string_view kBackupExists =
    "A recovery backup already exists. Keep it and contact support.";
inline constexpr std::string_view kSignatureUnverified =
    "The old Manager signature could not be verified (Windows status: {}). The old Manager has "
    "been kept.";
inline constexpr std::string_view kUnknownPublisher =
    "The old Manager has a valid signature from an unrecognized publisher. The old Manager has "
    "been kept. Contact support before retrying.";
inline constexpr std::string_view kRecordMismatch =
    "The migration recovery record does not match this installation.";
inline constexpr std::string_view kUnexpectedShortcut =
    "The recovery record contains an unexpected shortcut.";
inline constexpr std::string_view kUnexpectedStartup =
    "The recovery record contains an unexpected startup program.";
inline constexpr std::string_view kBothFolders =
    "Both Manager folders exist. Recovery has kept both for review.";
inline constexpr std::string_view kRegistrationUnverified =
    "The old Manager registration could not be verified. Its files have been kept.";
inline constexpr std::string_view kRecordUnreadable =
    "The migration recovery record could not be read. All files have been kept.";
inline constexpr std::string_view kRecordInvalid =
    "The migration recovery record is invalid. All files have been kept.";
inline constexpr std::string_view kLocationChanged =
    "The old Manager location changed during recovery. All files have been kept.";
inline constexpr std::string_view kSecondInstallation =
    "More than one old Manager installation or recovery folder was found. All files have been "
    "kept for support review.";
inline constexpr std::string_view kReconnectDrive =
    "Reconnect the drive containing the old Manager, then retry your move.";
inline constexpr std::string_view kPreviousNeedsReview =
    "The previous migration needs support review.";
inline constexpr std::string_view kInterruptedRecovered =
    "An interrupted cleanup was recovered. The old Manager, registration and shortcuts are "
    "restored. You can retry Finish migration.";
inline constexpr std::string_view kRegistrationMismatch =
    "The old Manager registration does not match its installation. It has been kept.";
inline constexpr std::string_view kManagerRunning =
    "Exit the old Manager, including its tray icon, and try again.";
inline constexpr std::string_view kRecoveryFilesReview =
    "The old Manager recovery files need support review. All files have been kept.";
inline constexpr std::string_view kShortcutElsewhere =
    "An old shortcut points elsewhere. It has been kept.";
// messages: end
}  // namespace retirement_text

// One of the two layers.
class LegacyRetirement {
 public:
  virtual ~LegacyRetirement() = default;
  // Inspection (removal false) or removal. Answers the standard output of the run, or its error
  // text.
  virtual std::expected<std::string, std::string> run(bool removal) = 0;
};

// The retirement script exactly as the program ships it.
std::string_view retirement_script();

// "$RemoveLegacy=$true;" or "$RemoveLegacy=$false;", a line break, and the retirement script.
std::string legacy_script_text(bool removal);

// The Windows layer: the retirement script run through `run_powershell_script` with `program`.
class ScriptRetirement final : public LegacyRetirement {
 public:
  explicit ScriptRetirement(std::filesystem::path program) : program_(std::move(program)) {}
  std::expected<std::string, std::string> run(bool removal) override;

 private:
  std::filesystem::path program_;
};

// What a run's output means: white space trimmed from both ends, empty is false (done), exactly
// "legacy-executable-missing" is true (the old manager was left in place); anything else is the
// unexpected-result error. An error text is answered unchanged.
std::expected<bool, std::string> legacy_script_answer(
    const std::expected<std::string, std::string>& output);

// Runs the retirement with `layer` and answers as `legacy_script_answer`.
std::expected<bool, std::string> run_legacy_script(bool removal, LegacyRetirement& layer);

// The system's layer (on Linux, `LinuxRetirement` over the system's folders) over the given
// registry, process list and signature reader: the program's own facilities, which tests
// substitute.
std::unique_ptr<LegacyRetirement> make_legacy_retirement(
    platform::Registry& registry, const platform::ProcessTable& processes,
    const platform::Authenticode& authenticode);

// Whether a signature's signer is one of the maker's identities accepted on the old manager: the
// current identity named by the certificate's common name (`signer_is_maker`), or a subject that
// is exactly the earlier identity's.
bool legacy_signer_accepted(const platform::FileSignature& signature);

}  // namespace vm
