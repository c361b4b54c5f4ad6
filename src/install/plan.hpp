#pragma once
// What the window learns before and around an install: the install plan of a library product (its
// kind, its size, the simulators it could go into and where, whether it is installing now), and
// the installed list with the companion apps' records brought in line with Windows' entries.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "install/registry.hpp"
#include "shop/library.hpp"

namespace vm {
class App;
}

namespace vm::install {

struct InstallOption {
  std::string sim;
  std::string label;
  std::optional<std::string> folder;
  std::optional<std::string> what;
  bool supported = false;
  bool operator==(const InstallOption&) const = default;
};

struct InstallPlan {
  std::string slug;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> size;
  std::vector<InstallOption> options;
  bool installing = false;
};

void to_json(json::Json& j, const InstallOption& o);
void to_json(json::Json& j, const InstallPlan& p);

// One option per simulator the product lists, in its order (a blocking job: it reads the settings
// and the simulators' files).
std::vector<InstallOption> install_plan_job(const shop::LibraryItem& item);

// A companion app of the library: its product slug and release-feed source.
using FeedApp = std::pair<std::string, shop::InstallSource>;

// The items with no shop download but a release-feed source, in library order.
std::vector<FeedApp> feed_apps_of(const shop::Library& library);

// Brings each companion app's record in line with its Apps-and-features entry (sources that fail
// `check_feed_source` are skipped), then answers the registry (a blocking job).
std::vector<InstalledProduct> reconcile_feed_apps_job(App& app, const std::vector<FeedApp>& apps);

}  // namespace vm::install
