#pragma once
// The install core: from a user's request to install a product of their library to a finished,
// recorded install. It checks the user and the product, makes sure one product installs only once
// at a time, registers the install's cancel flag, hands the work to a pipeline (the shop download
// or the companion app's release feed), records the result and sends the final progress stage.
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "commands/command_error.hpp"
#include "install/install_context.hpp"
#include "install/registry.hpp"
#include "lib/app_state.hpp"
#include "shop/library.hpp"

namespace vm {
class App;
}

namespace vm::install {

// A cached library at most this many seconds old serves an install; an older one is fetched again.
inline constexpr std::int64_t kLibraryMaxAgeSeconds = 1500;

inline constexpr std::string_view kNotInLibraryText = "that product is not in your library";
inline constexpr std::string_view kAlreadyInstallingText =
    "that product is already being installed";
inline constexpr std::string_view kOldManagerRunningText =
    "Exit the old Manager, including its tray icon, before installing the migrated app.";
inline constexpr std::string_view kMoveNotConfirmedText =
    "Open Settings, choose Move my existing setup, and confirm this account before replacing it.";
inline constexpr std::string_view kNoProgramFoldersText =
    "this install cannot change program folders";
inline constexpr std::string_view kNoCompatibleFileText =
    "the shop has no compatible file for this product yet";

// What a blocking job that ended abnormally leaves for the user.
std::string describe_job_failure(std::exception_ptr failure);

// Whether a library fetched at `fetched_at` still serves at `now`: at most 1,500 seconds old; a
// fetch time in the future counts as fresh.
bool library_is_fresh(std::int64_t fetched_at, std::uint64_t now);

// A copy of the first cached library item whose product slug equals `slug` byte for byte; none
// without a cached library. Never fetches.
std::optional<shop::LibraryItem> find_library_item(const AppState& state, std::string_view slug);

// The library an install or a keeper pass reads: the cached one while it is fresh, else a new
// fetch, which then replaces the cache (only while the session that fetched it is still the
// signed-in one). `now` is the caller's Unix time.
std::expected<std::shared_ptr<const shop::Library>, CommandError> library_for_install(
    AppState& state, const std::string& token, std::uint64_t now);

// Whether an install or uninstall of the slug runs. The caller holds the `installs` mutex.
bool is_installing(const std::map<std::string, CancelFlag>& installs, std::string_view slug);

// Removes and answers the slug's cancel flag, if any.
CancelFlag end_install_slot(Guarded<std::map<std::string, CancelFlag>>& installs,
                            std::string_view slug);

// One product's slot in `installs`, from `claim` until the object goes: a Cancel finds the
// install by it (also while it still waits for `operation_lock`), and a second install of the
// product is refused while it exists.
class InstallSlot {
 public:
  // Registers the slug with a fresh cancel flag; "that product is already being installed" while
  // the slug has a slot (an install or uninstall of it is queued or running).
  static std::expected<InstallSlot, CommandError> claim(AppState& state, std::string_view slug);

  InstallSlot(InstallSlot&& other) noexcept;
  InstallSlot& operator=(InstallSlot&&) = delete;
  InstallSlot(const InstallSlot&) = delete;
  ~InstallSlot();

  const std::string& slug() const { return slug_; }
  const CancelFlag& flag() const { return flag_; }
  bool cancelled() const { return flag_ && flag_->load(); }

 private:
  InstallSlot(AppState& state, std::string slug, CancelFlag flag);
  AppState* state_;
  std::string slug_;
  CancelFlag flag_;
};

// The usage report an install's outcome calls for.
struct InstallReport {
  std::string event;  // "install", "update" or "failed"
  std::string slug;
  std::optional<std::string> version;
  std::optional<std::string> detail;  // the first 300 characters of the error text
  bool operator==(const InstallReport&) const = default;
};

// None for a cancelled install and for one refused because the product's program is open.
std::optional<InstallReport> install_outcome_report(
    std::string_view slug, const std::optional<std::string>& earlier_version,
    const std::expected<InstalledProduct, std::string>& result);

// Sends the usage report of an install's outcome (none for a cancelled install or one refused
// because the product's program is open), as a task nobody waits for.
void report_install_outcome(App& app, std::string_view slug,
                            const std::optional<std::string>& earlier_version,
                            const std::expected<InstalledProduct, std::string>& result);

// Runs the item's pipeline, stores the record and sends the final stage ("done", "failed" or
// "cancelled"); the record or the error text ("cancelled" exactly when the flag stopped it).
std::expected<InstalledProduct, std::string> dispatch_install(
    const std::optional<std::string>& sim, const std::optional<std::filesystem::path>& folder,
    const InstallContext& ctx, const shop::LibraryItem& item, bool background);

// The whole install of the slot's library product; the slot ends when it returns. The caller
// holds `operation_lock`. A slot cancelled while it waited for the lock ends at once as
// "cancelled", before anything is fetched.
std::expected<InstalledProduct, CommandError> install_from_library(
    App& app, InstallSlot slot, const std::optional<std::string>& sim,
    const std::optional<std::filesystem::path>& folder);

}  // namespace vm::install
