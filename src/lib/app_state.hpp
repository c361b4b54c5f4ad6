#pragma once
// The one application state, built once at start and shared by every command and task.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "install/apps_state.hpp"
#include "install/feed_cache.hpp"
#include "session/session.hpp"
#include "session/sign_in.hpp"
#include "shop/client/http_client.hpp"
#include "update/update_state.hpp"

namespace vm {

namespace shop {
struct Library;
}

struct ReportState {
  std::optional<std::uint64_t> last_sent_at;
  std::optional<std::string> last_event;
  std::optional<std::string> last_error;
  bool enabled = true;
  bool allowed = true;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
  std::string shop_url;
  std::unique_ptr<shop::HttpClient> http_client;
  std::unique_ptr<shop::HttpClient> download_client;
  Guarded<std::optional<PendingSignIn>> sign_in;
  Guarded<std::optional<Session>> current_session;
  // The library as last fetched for the signed-in account (see shop/library.hpp), shared read-only;
  // null while empty.
  Guarded<std::shared_ptr<const shop::Library>> library_cache;
  Guarded<std::map<std::string, CancelFlag>> installs;
  Guarded<std::map<std::string, std::string>> app_folders;
  Guarded<UpdateState> self_update{initial_update_state()};
  OneLock update_lock;
  Guarded<AppsState> apps;
  Guarded<std::map<std::string, FeedCacheEntry>> feed_cache;
  Guarded<ReportState> report;
  OneLock operation_lock;
  std::atomic<bool> tray_on{false};
  std::atomic<bool> hidden_in_tray{false};
  std::atomic<bool> exiting_for_update{false};
};

// What building the state needs from outside: the shop origin and the session read at start.
struct AppStateInputs {
  std::string shop_url;
  std::optional<Session> session;
  std::unique_ptr<shop::HttpClient> http_client;
  std::unique_ptr<shop::HttpClient> download_client;
};

// Builds the state; copies the three settings it keeps (from one reading of "settings.json").
std::unique_ptr<AppState> build_app_state(AppStateInputs inputs);

}  // namespace vm
