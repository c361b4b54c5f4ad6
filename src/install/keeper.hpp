#pragma once
// The background app keeper: one pass over the kept apps (release-feed companion apps and shop
// products whose setup runs quietly), the update-attempts ledger that stops a failing version
// after three tries a day, the loop that runs a pass shortly after start and then every few
// hours, and the seeding job that gives the window a first list before the first pass.
//
// Every wait and every "now" of the keeper runs on the runtime's clock (`keeper_now`), so a test
// that moves the clock covers a day of the keeper at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/apps_state.hpp"
#include "shop/library.hpp"

namespace vm {
class App;
}

namespace vm::install {

// The loop's waits: before the first pass, between passes, and while an app waits to be closed.
inline constexpr std::chrono::seconds kFirstPassDelay{12};
inline constexpr std::chrono::seconds kKeeperPeriod{14'400};
inline constexpr std::chrono::seconds kWaitingPeriod{120};
// How long a version that failed three times is held, counted from its last try.
inline constexpr std::int64_t kAttemptWindowSeconds = 86'400;
inline constexpr std::uint32_t kMaxAttempts = 3;

// Unix seconds on the runtime's clock: the system time plus however far a test moved the clock.
std::uint64_t keeper_now(App& app);

// ---- the update-attempts ledger ("update-attempts.json" in the data folder) ---------------------
struct Attempt {
  std::string version;
  std::uint32_t count = 0;
  std::uint64_t last = 0;
  bool operator==(const Attempt&) const = default;
};
struct Ledger {
  std::map<std::string, Attempt> attempts;
  bool operator==(const Ledger&) const = default;
};

std::filesystem::path attempts_path();
// A missing, unreadable or malformed file reads as an empty ledger.
Ledger parse_attempts(std::string_view text);
Ledger load_attempts();
// Written whole; a failed write is dropped.
void save_attempts(const Ledger& ledger);
// Counts one try of `version` at `now`: the first of a new version, or the first after the
// window since the last try, starts again at one.
void record_attempt(std::string_view slug, std::string_view version, std::uint64_t now);
// The slug's attempt is of `version`, was tried three times or more and the last try lies less
// than a day before `now` (a last try in the future counts as recent).
bool is_held(const Ledger& ledger, std::string_view slug, std::string_view version,
             std::uint64_t now);
void clear_attempts(std::string_view slug);

// ---- the kept apps ----------------------------------------------------------------------------
struct FeedApp {
  shop::LibraryItem item;
  shop::InstallSource source;
};
struct ShopApp {
  shop::LibraryItem item;
  std::string app;
};
std::optional<FeedApp> feed_app_record(const shop::LibraryItem& item);
std::optional<ShopApp> shop_app_record(const shop::LibraryItem& item);

// How a pass comes by `operation_lock`: it only tries the lock and skips the pass when it is
// taken, or it waits its turn in line (the refresh after a companion app's uninstall, which would
// otherwise find the lock taken whenever a command waits for it).
enum class PassLock { Try, WaitTurn };

// One keeper pass; `install` allows installing updates. Runs only when it has `operation_lock`
// and no other pass is busy, and then holds the lock to its end.
void app_keeper_pass(App& app, bool install, PassLock lock = PassLock::Try);

// The wait after a pass, from the published state: the waiting period while any entry waits for
// its app to close, else the keeper's period.
std::chrono::seconds next_keeper_wait(const AppsState& state);

// The keeper loop, started once by the start-up task; it ends only when the runtime stops.
void app_keeper_loop(App& app);

// The seeding job's entries for shop apps, in library order.
std::vector<AppEntry> shop_app_entries(const std::vector<shop::LibraryItem>& items,
                                       std::uint64_t now);

// Fills the published list from the cached library and this PC's records while no pass has
// ended yet (and none runs). Runs on the blocking pool.
void seed_apps_state_job(App& app);
// Starts `seed_apps_state_job` on the blocking pool; nobody waits for it.
void start_seed_apps_state(App& app);

}  // namespace vm::install
