/*
 * Keeps the library's apps up to date in the background. A pass takes the operation lock and the
 * apps state's busy flag, reads the library, and builds one entry per kept app: feed apps (items
 * with an install source, checked against their release manifest) first, then shop apps (checked
 * against the product's version). An app needing an update may start one at once, with each try
 * recorded in an on-disk attempt ledger that holds back a version once it reaches kMaxAttempts
 * tries within kAttemptWindowSeconds. Every change is published to the shared apps state and
 * emitted. A loop repeats passes, and a seeding job names the apps from the cached library before
 * the first pass.
 */
#include "install/keeper.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/unix_time.hpp"
#include "install/app_record.hpp"
#include "install/app_versions.hpp"
#include "install/arp.hpp"
#include "install/feed_install.hpp"
#include "install/feed_manifest.hpp"
#include "install/feed_source.hpp"
#include "install/install_core.hpp"
#include "install/msfs_split.hpp"
#include "install/registry.hpp"
#include "lib/app.hpp"

namespace vm::install {

namespace fs = std::filesystem;

// The keeper's clock is wall time plus how far the runtime has been advanced. A negative advance
// counts as zero, so the result is never earlier than unix_now().
std::uint64_t keeper_now(App& app) {
  const auto moved =
      std::chrono::duration_cast<std::chrono::seconds>(app.runtime().advanced()).count();
  return unix_now() + static_cast<std::uint64_t>(moved < 0 ? 0 : moved);
}

// ---- the ledger ---------------------------------------------------------------------------------

namespace {

// `now` minus `then` as a signed difference, saturated.
std::int64_t seconds_since(std::uint64_t then, std::uint64_t now) {
  // Clamping to the int64 maximum keeps the cast from overflowing. For example, then=10 and now=4
  // gives -6, so a `last` in the future reads as negative and stays inside any window.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (now >= then) return static_cast<std::int64_t>(std::min(now - then, kMax));
  return -static_cast<std::int64_t>(std::min(then - now, kMax));
}

// Returns none unless all three keys are present, with a string version and unsigned count and
// last; a count above the uint32 maximum also returns none. Other keys are ignored.
std::optional<Attempt> read_attempt(const json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto version = v.find("version");
  const auto count = v.find("count");
  const auto last = v.find("last");
  if (version == v.end() || count == v.end() || last == v.end()) return std::nullopt;
  if (!version->is_string() || !count->is_number_unsigned() || !last->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto n = count->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return Attempt{version->get<std::string>(), static_cast<std::uint32_t>(n),
                 last->get<std::uint64_t>()};
}

}  // namespace

fs::path attempts_path() {
  return data_dir() / "update-attempts.json";
}

// A single bad entry discards the whole ledger, so a malformed file means no version is held.
// Empty or non-JSON text gives an empty ledger too.
Ledger parse_attempts(std::string_view text) {
  // Strict: a key given twice anywhere makes the file malformed.
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return {};
  const auto attempts = parsed->find("attempts");
  if (attempts == parsed->end() || !attempts->is_object()) return {};
  Ledger ledger;
  for (const auto& [slug, value] : attempts->items()) {
    auto attempt = read_attempt(value);
    if (!attempt) return {};
    ledger.attempts.emplace(slug, std::move(*attempt));
  }
  return ledger;
}

Ledger load_attempts() {
  // A missing or unreadable file reads as an empty ledger.
  auto text = files::read_file(attempts_path());
  return text ? parse_attempts(*text) : Ledger{};
}

// The write's result is ignored; a failed write leaves the previous file, or none, in place.
void save_attempts(const Ledger& ledger) {
  json::Json attempts = json::Json::object();
  for (const auto& [slug, a] : ledger.attempts) {
    json::Json entry = json::Json::object();
    entry["version"] = a.version;
    entry["count"] = a.count;
    entry["last"] = a.last;
    attempts[slug] = std::move(entry);
  }
  json::Json root = json::Json::object();
  root["attempts"] = std::move(attempts);
  // Through a temporary sibling, so a write cut short never leaves a half-written ledger.
  (void)files::write_atomic(attempts_path(), json::dump_pretty(root), files::TempName::AppendTmp);
}

// This is a read-modify-write of the file. A new slug is seeded with count 0 at this version,
// which then takes the else branch (same version, 0 seconds elapsed) and becomes 1. For the same
// version within the window, 2 becomes 3. A different version, or a window that has passed, resets
// the count to 1.
void record_attempt(std::string_view slug, std::string_view version, std::uint64_t now) {
  Ledger ledger = load_attempts();
  auto [it, made] =
      ledger.attempts.try_emplace(std::string(slug), Attempt{std::string(version), 0, now});
  Attempt& a = it->second;
  if (a.version != version || seconds_since(a.last, now) >= kAttemptWindowSeconds) {
    a.version = std::string(version);
    a.count = 1;
  } else if (a.count < std::numeric_limits<std::uint32_t>::max()) {
    // The count saturates instead of wrapping.
    ++a.count;
  }
  a.last = now;
  save_attempts(ledger);
}

// Only the exact offered version is held, so a newer version is tried at once. A `last` in the
// future gives a negative age and still holds.
bool is_held(const Ledger& ledger, std::string_view slug, std::string_view version,
             std::uint64_t now) {
  const auto it = ledger.attempts.find(std::string(slug));
  if (it == ledger.attempts.end()) return false;
  const Attempt& a = it->second;
  return a.version == version && a.count >= kMaxAttempts &&
         seconds_since(a.last, now) < kAttemptWindowSeconds;
}

void clear_attempts(std::string_view slug) {
  Ledger ledger = load_attempts();
  // The file is rewritten only when something was actually removed.
  if (ledger.attempts.erase(std::string(slug)) > 0) save_attempts(ledger);
}

// ---- the kept apps ------------------------------------------------------------------------------

std::optional<FeedApp> feed_app_record(const shop::LibraryItem& item) {
  // Only items with an install source are feed apps.
  if (!item.install) return std::nullopt;
  return FeedApp{item, *item.install};
}

// Only items for which shop_app_of_item yields an app are shop apps.
std::optional<ShopApp> shop_app_record(const shop::LibraryItem& item) {
  auto app = shop_app_of_item(item);
  if (!app) return std::nullopt;
  return ShopApp{item, std::move(*app)};
}

namespace {

constexpr std::string_view kHeldText =
    "version {} did not install after three tries; the Manager tries again tomorrow";
constexpr std::string_view kWaitingText = "version {} installs when {} is closed";
constexpr std::string_view kOpenSuffix = "is open; close it and try again";

// Copies the token under the session guard; none while signed out.
std::optional<std::string> session_token(AppState& state) {
  return state.current_session.read(
      [](const std::optional<Session>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        return s->token;
      });
}

// A blocking job whose abnormal end counts as `fallback`.
template <class F>
auto blocking_or(App& app, F&& job, std::invoke_result_t<F> fallback) {
  // Any exception thrown by the job, or by the blocking call itself, yields `fallback`.
  try {
    return app.runtime().blocking(std::forward<F>(job));
  } catch (...) {
    return fallback;
  }
}

// A check that throws counts as not running, so the update is not held back by it.
bool running_job(App& app, const std::string& name) {
  return blocking_or(
      app, [&] { return is_exe_running(app, name); }, false);
}

// The copy is taken inside the same update as the change, so the emitted state is exactly what was
// stored.
void publish(App& app, const std::function<void(AppsState&)>& change) {
  const AppsState copy = app.state().apps.update([&](AppsState& s) {
    change(s);
    return s;
  });
  emit_apps_state(app, copy);
}

void split_cleanup(App& app, const std::vector<shop::LibraryItem>& items) {
  // A failed cleanup is only logged; the pass goes on.
  if (auto done = msfs_split_cleanup(app, items); !done) {
    log::warn(kBackgroundLogTarget, "MSFS split cleanup: {}", done.error());
  }
}

// `install` says whether this pass may start updates, and `enabled` is the auto-update setting;
// both must be true. `list` collects the entries in the order they are decided and replaces the
// published list at the end of the pass.
struct Pass {
  App& app;
  bool install;
  bool enabled;
  std::vector<shop::LibraryItem> items;
  std::vector<AppEntry> list;
};

std::expected<InstalledProduct, std::string> install_app_update(App& app,
                                                                const shop::LibraryItem& item,
                                                                std::optional<std::string> token,
                                                                CancelFlag flag) {
  AppState& state = app.state();
  const InstallContext ctx{app, *state.download_client, state.shop_url, std::move(token),
                           std::move(flag)};
  // No sim and no folder, with background set to true.
  return dispatch_install(std::nullopt, std::nullopt, ctx, item, true);
}

// Starts the update of one app and sets the entry from its outcome (the pass's step D).
void start_update(Pass& pass, AppEntry& entry, const shop::LibraryItem& item, bool feed_app,
                  const std::string& offered, const std::optional<std::string>& previous,
                  std::uint64_t t) {
  App& app = pass.app;
  AppState& state = app.state();
  entry.status = "updating";
  entry.message = fmt::format("installing version {}", offered);
  // Shows "updating" at once, replacing any entry with the same slug, because the install may take
  // long.
  publish(app, [&](AppsState& s) {
    std::erase_if(s.apps, [&](const AppEntry& e) { return e.slug == entry.slug; });
    s.apps.push_back(entry);
  });

  // The try counts before the install starts.
  record_attempt(entry.slug, offered, t);

  // A feed app is refused when the slug already has a slot. A shop app's flag overwrites any
  // existing one, and the slot is ended after the install either way.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const bool registered = state.installs.update([&](auto& map) {
    if (feed_app) return map.try_emplace(entry.slug, flag).second;
    map[entry.slug] = flag;
    return true;
  });
  if (!registered) {
    entry.message = "Another operation is using this app. Setup will retry.";
    pass.list.push_back(entry);
    return;
  }

  log::info(kBackgroundLogTarget, "background: {} {} -> {} ({} is closed)", entry.name,
            previous.value_or(""), offered, entry.name);
  auto result = install_app_update(app, item, session_token(state), flag);
  // The slot is ended before the entry is judged, so a Cancel arriving later finds nothing.
  end_install_slot(state.installs, entry.slug);
  report_install_outcome(app, entry.slug, previous, result);

  if (result) {
    clear_attempts(entry.slug);
    entry.status = "updated";
    entry.message = fmt::format("updated to version {}", result->version);
    entry.installed = result->version;
    log::info(kBackgroundLogTarget, "background: {} updated to {}", entry.name, result->version);
    if (feed_app) split_cleanup(app, pass.items);
  } else if (result.error().ends_with(kOpenSuffix)) {
    clear_attempts(entry.slug);
    entry.status = "waiting";
    entry.message = fmt::format(kWaitingText, offered, entry.name);
  } else if (result.error() == "cancelled") {
    entry.status = "available";
    entry.message = "the update was stopped";
  } else {
    entry.status = "failed";
    entry.message = result.error();
    log::warn(kBackgroundLogTarget, "background: {} {} did not install: {}", entry.name, offered,
              result.error());
  }
  // Stamped after the install, not at the pass's start time `t`.
  entry.at = keeper_now(app);
  pass.list.push_back(entry);
}

// Steps shared by both kinds once an update is wanted: allowed, not installing, not held, closed,
// still signed in. True when the update may start; otherwise the entry is set and appended.
bool update_may_start(Pass& pass, AppEntry& entry, const std::string& offered,
                      const std::string& app_name, std::uint64_t t,
                      const std::function<bool()>& blocked_by_split) {
  App& app = pass.app;
  // The order sets which status wins: not allowed gives "available", a slot already present gives
  // "updating", a held version gives "held", a running program or split blocker gives "waiting",
  // and being signed out gives "available".
  if (!pass.enabled || !pass.install) {
    entry.status = "available";
    pass.list.push_back(entry);
    return false;
  }
  if (app.state().installs.read([&](const auto& map) { return is_installing(map, entry.slug); })) {
    entry.status = "updating";
    pass.list.push_back(entry);
    return false;
  }
  if (is_held(load_attempts(), entry.slug, offered, t)) {
    entry.status = "held";
    entry.message = fmt::format(kHeldText, offered);
    pass.list.push_back(entry);
    return false;
  }
  // Shop apps pass an empty function, so only the running program is checked for them.
  if ((blocked_by_split && blocked_by_split()) || running_job(app, app_name)) {
    entry.status = "waiting";
    entry.message = fmt::format(kWaitingText, offered, entry.name);
    pass.list.push_back(entry);
    return false;
  }
  if (!session_token(app.state())) {
    entry.status = "available";
    pass.list.push_back(entry);
    return false;
  }
  return true;
}

void keep_shop_app(Pass& pass, const ShopApp& shop_app) {
  App& app = pass.app;
  const shop::Product& product = shop_app.item.product;
  const std::uint64_t t = keeper_now(app);
  const std::optional<InstalledProduct> record = find_installed(product.slug);
  AppEntry entry{
      product.slug,
      product.title,
      record ? std::optional(record->version) : std::nullopt,
      product.version,
      shop_app.item.download ? std::optional(shop_app.item.download->size) : std::nullopt,
      "unknown",
      std::nullopt,
      t};
  // Without an install record the entry is "not-installed", even when a version is offered.
  if (!record) {
    entry.status = "not-installed";
    pass.list.push_back(entry);
    return;
  }
  // Any difference from the recorded version counts as an update; there is no ordering here.
  if (!product.version || record->version == *product.version) {
    entry.status = "current";
    pass.list.push_back(entry);
    return;
  }
  if (!update_may_start(pass, entry, *product.version, shop_app.app, t, {})) return;
  start_update(pass, entry, shop_app.item, false, *product.version, record->version, t);
}

void keep_feed_app(Pass& pass, const FeedApp& feed) {
  App& app = pass.app;
  const shop::InstallSource& source = feed.source;
  const std::string& slug = feed.item.product.slug;
  const std::uint64_t t = keeper_now(app);
  AppEntry entry{slug,         source.name, std::nullopt, std::nullopt,
                 std::nullopt, "unknown",   std::nullopt, t};
  // A source that fails the check gets "failed" before anything is read or fetched.
  if (auto accepted = check_feed_source(source); !accepted) {
    entry.status = "failed";
    entry.message = accepted.error();
    pass.list.push_back(entry);
    return;
  }
  // A registry read that throws counts as no own install.
  const std::optional<InstalledApp> own = blocking_or(
      app, [&] { return read_app_uninstall_entry(app.registry(), source.app); },
      std::optional<InstalledApp>());
  const std::optional<InstalledApp> shared =
      shared_install_to_split(app.registry(), source.app, true);
  if (own) entry.installed = own->version;
  reconcile_app_record(slug, own, source);

  // Taken before the fetch, and stored with the manifest's answer in the feed cache.
  const auto began = app.runtime().now();
  auto fetched = fetch_release_manifest(source.manifest, *app.state().download_client);
  // A failed fetch leaves the status "unknown" with the error as its message; the installed
  // version is already set.
  if (!fetched) {
    entry.message = fetched.error();
    pass.list.push_back(entry);
    return;
  }
  const Manifest& manifest = fetched->second;
  remember_feed_answer(app.state().feed_cache, slug, manifest.version, manifest.size, began);
  entry.latest = manifest.version;
  entry.size = manifest.size;

  // The app's own uninstall entry wins over a shared install.
  const std::optional<InstalledApp>& installed = own ? own : shared;
  if (!installed) {
    entry.status = "not-installed";
    pass.list.push_back(entry);
    return;
  }
  // The edition replaces the shared install whatever the versions.
  const bool wanted =
      (!own && shared) || compare_versions(manifest.version, installed->version) > 0;
  if (!wanted) {
    entry.status = "current";
    pass.list.push_back(entry);
    return;
  }
  // While updates are allowed and no_legacy_install answers false for the slug, the update does
  // not start; the entry shows "available" with this advice instead. When updates are not allowed,
  // update_may_start gives "available" without a message.
  if (pass.enabled && pass.install && !no_legacy_install(app, slug)) {
    entry.status = "available";
    entry.message =
        "Start migration and install this product from your Library when you are ready.";
    pass.list.push_back(entry);
    return;
  }
  const auto blocked_by_split = [&] { return split_blockers_running(app, source.app); };
  if (!update_may_start(pass, entry, manifest.version, source.app, t, blocked_by_split)) return;
  start_update(pass, entry, feed.item, true, manifest.version, installed->version, t);
}

// The pass's end: the new list (or, without one, what the session allows), then the permit goes.
// A pass that found nobody signed in leaves the list empty and unchecked, so the first library
// read after a sign-in names the kept apps at once instead of after the next pass.
void end_pass(App& app, bool enabled, std::optional<std::vector<AppEntry>> list) {
  // The busy flag is always cleared. A list replaces the apps and stamps checked_at. Without a
  // list, a signed-out pass clears both, and a signed-in pass whose library read failed keeps the
  // previous list and stamp.
  AppState& state = app.state();
  const bool signed_out = !list && !session_token(state);
  const std::uint64_t now = keeper_now(app);
  publish(app, [&](AppsState& s) {
    s.busy = false;
    s.enabled = enabled;
    if (list) {
      s.apps = std::move(*list);
      s.checked_at = now;
    } else if (signed_out) {
      s.apps.clear();
      s.checked_at.reset();
    }
  });
}

}  // namespace

void app_keeper_pass(App& app, bool install, PassLock lock) {
  AppState& state = app.state();
  // WaitTurn blocks until the lock is free; otherwise a pass finding the lock taken is skipped.
  // The permit is held until this function returns.
  const std::optional<OneLock::Permit> permit = lock == PassLock::WaitTurn
                                                    ? std::optional(state.operation_lock.acquire())
                                                    : state.operation_lock.try_acquire();
  if (!permit) return;
  std::optional<AppsState> started =
      state.apps.update([](AppsState& s) -> std::optional<AppsState> {
        // Leaves busy untouched when another pass already set it; that pass clears it.
        if (s.busy) return std::nullopt;
        s.busy = true;
        return s;
      });
  if (!started) return;
  emit_apps_state(app, *started);

  const bool enabled = auto_update_enabled();
  const std::optional<std::string> token = session_token(state);
  // With nobody signed in, the pass ends at once, clearing the list.
  if (!token) return end_pass(app, enabled, std::nullopt);

  auto library = library_for_install(state, *token, keeper_now(app));
  if (!library) {
    log::warn(kBackgroundLogTarget, "background: the library could not be read: {}",
              library.error().message);
    return end_pass(app, enabled, std::nullopt);
  }

  // The items are copied, so later changes to the library cache do not affect the pass.
  Pass pass{app, install, enabled, (*library)->items, {}};
  std::vector<FeedApp> feed_apps;
  for (const auto& item : pass.items) {
    if (auto f = feed_app_record(item)) feed_apps.push_back(std::move(*f));
  }
  // Cleanup runs once before any update, and again after each successful feed update.
  split_cleanup(app, pass.items);
  std::vector<ShopApp> shop_apps;
  for (const auto& item : pass.items) {
    if (auto s = shop_app_record(item)) shop_apps.push_back(std::move(*s));
  }
  // Feed apps are kept first, so their entries come before the shop apps' in the list.
  for (const FeedApp& f : feed_apps) keep_feed_app(pass, f);
  for (const ShopApp& s : shop_apps) keep_shop_app(pass, s);
  end_pass(app, enabled, std::move(pass.list));
}

// ---- the loop and the seeding job ---------------------------------------------------------------

std::chrono::seconds next_keeper_wait(const AppsState& state) {
  // Any entry waiting for a program to close shortens the wait to kWaitingPeriod.
  for (const AppEntry& e : state.apps) {
    if (e.status == "waiting") return kWaitingPeriod;
  }
  return kKeeperPeriod;
}

void app_keeper_loop(App& app) {
  Runtime& runtime = app.runtime();
  // A false return from sleep_for ends the loop, both before the first pass and between passes.
  if (!runtime.sleep_for(kFirstPassDelay)) return;
  while (true) {
    // Every looped pass may start updates.
    app_keeper_pass(app, true);
    const auto wait = next_keeper_wait(copy_apps_state(app.state().apps));
    if (!runtime.sleep_for(wait)) return;
  }
}

// The status is only "installed" or "not-installed"; versions are not compared.
std::vector<AppEntry> shop_app_entries(const std::vector<shop::LibraryItem>& items,
                                       std::uint64_t now) {
  std::vector<AppEntry> out;
  for (const shop::LibraryItem& item : items) {
    if (!shop_app_of_item(item)) continue;
    const std::optional<InstalledProduct> record = find_installed(item.product.slug);
    out.push_back(AppEntry{item.product.slug, item.product.title,
                           record ? std::optional(record->version) : std::nullopt,
                           item.product.version,
                           item.download ? std::optional(item.download->size) : std::nullopt,
                           record ? "installed" : "not-installed", std::nullopt, now});
  }
  return out;
}

void seed_apps_state_job(App& app) {
  AppState& state = app.state();
  // A running or finished pass means the seed is no longer wanted.
  const auto pass_seen = [](const AppsState& s) { return s.busy || s.checked_at.has_value(); };
  if (state.apps.read(pass_seen)) return;
  // Uses the cache whatever its age and never fetches; there is no list without a cache.
  const std::shared_ptr<const shop::Library> library = state.library_cache.copy();
  if (!library) return;
  const std::vector<shop::LibraryItem> items = library->items;
  const std::uint64_t now = keeper_now(app);

  std::vector<AppEntry> list;
  for (const shop::LibraryItem& item : items) {
    if (!item.install) continue;
    const shop::InstallSource& source = *item.install;
    std::optional<InstalledApp> entry;
    // The registry is read only for sources that pass the check; otherwise the app shows as
    // "not-installed". The latest version stays unknown because no manifest is fetched.
    if (check_feed_source(source)) entry = read_app_uninstall_entry(app.registry(), source.app);
    list.push_back(AppEntry{
        item.product.slug, source.name, entry ? std::optional(entry->version) : std::nullopt,
        std::nullopt, std::nullopt, entry ? "installed" : "not-installed", std::nullopt, now});
  }
  for (AppEntry& e : shop_app_entries(items, now)) list.push_back(std::move(e));

  std::optional<std::pair<AppsState, bool>> seeded =
      state.apps.update([&](AppsState& s) -> std::optional<std::pair<AppsState, bool>> {
        // Checked again under the guard, because a pass may have started while the list was being
        // built.
        if (pass_seen(s)) return std::nullopt;
        const bool was_empty = s.apps.empty();
        s.apps = list;
        return std::pair(s, was_empty);
      });
  if (!seeded) return;
  // Logged only when the list was empty before.
  if (seeded->second && !list.empty()) {
    log::info(kBackgroundLogTarget,
              "background: {} feed app(s) named from this PC, before the first pass", list.size());
  }
  emit_apps_state(app, seeded->first);
}

void start_seed_apps_state(App& app) {
  // The task captures `app` by reference, so the App must outlive it; any exception from the job
  // is swallowed.
  app.runtime().spawn([&app] {
    try {
      app.runtime().blocking([&app] { seed_apps_state_job(app); });
    } catch (...) {
      // A seeding job that fails leaves the list for the first pass.
    }
  });
}

}  // namespace vm::install
