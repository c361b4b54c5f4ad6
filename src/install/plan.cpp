/*
 * Builds what the window shows before and around an install: the JSON forms of a plan and its
 * options, one option per simulator a library item lists, the companion apps picked out of the
 * library, and their records reconciled before the registry is reread. The two jobs read settings,
 * simulator files and Windows' entries, while feed_apps_of only filters the library it is given.
 */
#include "install/plan.hpp"

#include "base/utf8.hpp"
#include "install/app_record.hpp"
#include "install/arp.hpp"
#include "install/feed_source.hpp"
#include "install/locations.hpp"
#include "install/sims.hpp"
#include "lib/app.hpp"

namespace vm::install {

void to_json(json::Json& j, const InstallOption& o) {
  j = json::Json::object();
  j["sim"] = o.sim;
  j["label"] = o.label;
  j["folder"] = json::or_null(o.folder);
  j["what"] = json::or_null(o.what);
  j["supported"] = o.supported;
}

void to_json(json::Json& j, const InstallPlan& p) {
  j = json::Json::object();
  j["slug"] = p.slug;
  j["kind"] = json::or_null(p.kind);
  j["size"] = json::or_null(p.size);
  j["options"] = p.options;
  j["installing"] = p.installing;
}

// An unsupported simulator still gets an option, with its label and supported false but no folder
// or what. A supported one whose target does not resolve also lacks both, so only supported tells
// the two cases apart.
std::vector<InstallOption> install_plan_job(const shop::LibraryItem& item) {
  std::vector<InstallOption> options;
  for (const std::string& sim : item.product.sims) {
    InstallOption option;
    option.sim = sim;
    option.label = std::string(sim_display_name(sim));
    option.supported = is_supported_sim(sim);
    if (option.supported) {
      if (auto target = resolve_install_target(item.product, sim)) {
        option.folder = display_path(target->folder);
        option.what = target->what;
      }
    }
    options.push_back(std::move(option));
  }
  return options;
}

std::vector<FeedApp> feed_apps_of(const shop::Library& library) {
  std::vector<FeedApp> apps;
  for (const shop::LibraryItem& item : library.items) {
    // Only items without a shop download that carry an install source count, and the source is
    // copied into the pair because the library is read through a const reference.
    if (!item.download && item.install) apps.emplace_back(item.product.slug, *item.install);
  }
  return apps;
}

std::vector<InstalledProduct> reconcile_feed_apps_job(App& app, const std::vector<FeedApp>& apps) {
  for (const auto& [slug, source] : apps) {
    // A source that fails the check is skipped entirely, so its record stays as it was; the answer
    // is the registry reread from disk after every reconciliation.
    if (!check_feed_source(source)) continue;
    reconcile_app_record(slug, read_app_uninstall_entry(app, source.app), source);
  }
  return load_installed();
}

}  // namespace vm::install
