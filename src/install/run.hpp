#pragma once
// The setup-program run: a verified setup program is started (quietly and without a window when
// the shop supplies quiet arguments), waited for with a time limit, started again elevated when
// Windows demands it, and the Apps-and-features entries that belong to the product are recorded
// so that the uninstall can find them.
//
// Only the file whose digest was verified runs: it is held open from before a second check of its
// digest until it has been started (see platform::HeldProgram), so a file swapped in after the
// download's check is never run.
//
// The waits and the start facilities are shared with the uninstall.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "install/download.hpp"
#include "install/install_context.hpp"
#include "install/registry.hpp"
#include "platform/elevation.hpp"
#include "platform/launcher.hpp"
#include "platform/powershell.hpp"
#include "shop/library.hpp"

namespace vm::install {

// How long a setup program or an uninstaller is waited for. It is not stopped afterwards.
inline constexpr std::chrono::milliseconds kSetupWaitLimit{1'500'000};
// How long an uninstalled entry may take to leave Apps and features, and the pause between looks.
inline constexpr std::chrono::milliseconds kEntryGoneLimit{30'000};
inline constexpr std::chrono::milliseconds kEntryGonePause{1'000};
// How long a companion app's entry may take to show the installed version after its setup
// program ended, and the pause between looks.
inline constexpr std::chrono::milliseconds kConfirmLimit{90'000};
inline constexpr std::chrono::milliseconds kConfirmPause{1'000};

// Exit codes.
inline constexpr std::int32_t kExitRestartRequired = 3010;
inline constexpr std::int32_t kExitUserCancelled = 1602;  // a Windows Installer run the user ended

inline constexpr std::string_view kSetupTimedOutText =
    "the setup program was still running after 25 minutes, so the Manager stopped waiting for it";
inline constexpr std::string_view kSetupChangedText =
    "the setup program changed after it was checked, so the Manager did not run it";

// What setup programs and uninstallers are started with, and the limits of the waits. The
// process has one set; a facility left null is the system's own. The harness and tests change
// them (a shorter limit, a scripted elevation).
struct SetupFacilities {
  platform::Launcher* launcher = nullptr;
  platform::Elevation* elevation = nullptr;
  platform::PowerShell* powershell = nullptr;
  std::chrono::milliseconds wait_limit = kSetupWaitLimit;
  std::chrono::milliseconds entry_gone_limit = kEntryGoneLimit;
  std::chrono::milliseconds entry_gone_pause = kEntryGonePause;
  std::chrono::milliseconds confirm_limit = kConfirmLimit;
  std::chrono::milliseconds confirm_pause = kConfirmPause;

  platform::Launcher& the_launcher() const {
    return launcher != nullptr ? *launcher : platform::system_launcher();
  }
  platform::Elevation& the_elevation() const {
    return elevation != nullptr ? *elevation : platform::system_elevation();
  }
  platform::PowerShell& the_powershell() const {
    return powershell != nullptr ? *powershell : platform::system_powershell();
  }
};

// A copy of the process's set.
SetupFacilities setup_facilities();
void set_setup_facilities(const SetupFacilities& facilities);

// Sets the facilities for a scope and puts the earlier ones back (tests).
class ScopedSetupFacilities {
 public:
  explicit ScopedSetupFacilities(const SetupFacilities& facilities) : saved_(setup_facilities()) {
    set_setup_facilities(facilities);
  }
  ~ScopedSetupFacilities() { set_setup_facilities(saved_); }
  ScopedSetupFacilities(const ScopedSetupFacilities&) = delete;
  ScopedSetupFacilities& operator=(const ScopedSetupFacilities&) = delete;

 private:
  SetupFacilities saved_;
};

// `quiet_args` trimmed of white space; none when absent or blank.
std::optional<std::string> quiet_arguments(const std::optional<std::string>& quiet_args);

// Waits for a started program at most `limit` from now (no limit when that would overflow the
// clock).
platform::WaitResult setup_wait_with_timeout(platform::ChildProcess& child,
                                             std::chrono::milliseconds limit);
// Starts and waits; a failed start answers `StartFailed` with the start's error.
platform::WaitResult setup_status_with_timeout(platform::Launcher& launcher,
                                               const platform::LaunchSpec& spec,
                                               std::chrono::milliseconds limit);
// The exit code, or the text: the time limit, "the setup program could not be waited on: {}",
// or for a program that did not start after all "the setup program could not be started: {}".
std::expected<std::int32_t, std::string> setup_wait_outcome(const platform::WaitResult& result);

// Reads the held file again and compares its SHA-256 with the published digest.
std::expected<void, std::string> verify_held_program(const platform::HeldProgram& held,
                                                     std::string_view published_sha256);

// The product's record or the error text ("cancelled" when the user cancelled the setup program
// or declined its elevation). Called by the shop pipeline after the download was verified.
std::expected<InstalledProduct, std::string> run_setup_install(
    const InstallContext& ctx, const shop::LibraryItem& item, const shop::DownloadRef& download,
    const DownloadedFile& file, const std::string& version, std::uint64_t installed_at);

}  // namespace vm::install
