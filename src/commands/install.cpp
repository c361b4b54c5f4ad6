// The install commands: the install plan, installing and cancelling, the installed list, opening
// an installed product's folder, uninstalling, and the simulator-folder commands of the
// "Simulator folders" settings card.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "commands/dispatcher.hpp"
#include "install/app_record.hpp"
#include "install/feed_install.hpp"
#include "install/install_core.hpp"
#include "install/locations.hpp"
#include "install/plan.hpp"
#include "install/registry.hpp"
#include "install/sims.hpp"
#include "install/uninstall.hpp"
#include "lib/app.hpp"

namespace vm {
namespace {

// Turns a blocking job's captured exception into the message text for an io error.
std::string job_failure_text(std::exception_ptr failure) {
  return install::describe_job_failure(std::move(failure));
}

// ---- install plan, installs, cancel ----------------------------------------------------------

CommandResult install_plan(App& app, const Args& args) {
  // Answers what installing slug would involve: its kind, size, whether it is already installing,
  // and for zip downloads the install options.
  AppState& state = app.state();
  const std::string slug = args.text("slug");
  const std::optional<shop::LibraryItem> item = install::find_library_item(state, slug);
  if (!item) return std::unexpected(command_error("invalid", install::kNotInLibraryText));

  install::InstallPlan plan;
  plan.slug = slug;
  plan.installing =
      state.installs.read([&](const auto& map) { return install::is_installing(map, slug); });
  // A direct download carries its own kind and size; a feed-installed item is kind app, and its
  // size comes from a feed answer cached within the last 600 seconds, else from the release
  // manifest.
  if (item->download) {
    plan.kind = item->download->kind;
    plan.size = item->download->size;
  } else if (item->install) {
    plan.kind = "app";
    if (auto cached = install::cached_feed_answer(state.feed_cache, slug, std::chrono::seconds(600),
                                                  app.runtime().now())) {
      plan.size = cached->size;
    } else if (state.download_client) {
      // A manifest that cannot be fetched only leaves the size empty.
      if (auto manifest =
              install::fetch_release_manifest(item->install->manifest, *state.download_client)) {
        plan.size = manifest->second.size;
      }
    }
  }
  // Only zip plans read options, through a blocking job; any failure there fails the whole plan as
  // io.
  if (plan.kind == "zip") {
    try {
      plan.options = app.runtime().blocking([&] { return install::install_plan_job(*item); });
    } catch (...) {
      return std::unexpected(command_error("io", job_failure_text(std::current_exception())));
    }
  }
  return json::Json(plan);
}

// The slot is claimed before waiting for `operation_lock`, so a queued install can be cancelled
// and a second install of the same product is refused at once rather than queued behind it.
CommandResult install_product(App& app, const Args& args) {
  const std::string slug = args.text("slug");
  const std::optional<std::string> sim = args.opt_text("sim");
  auto slot = install::InstallSlot::claim(app.state(), slug);
  // The refusal comes from the claim itself, e.g. when slug is already installing.
  if (!slot) return std::unexpected(std::move(slot.error()));
  // The permit is held to the end of the body, so this install never overlaps another holder of
  // operation_lock, such as installed_products.
  const OneLock::Permit permit = app.state().operation_lock.acquire();
  // The slot moves into the install; sim may be absent, and no folder is forced.
  auto record = install::install_from_library(app, std::move(*slot), sim, std::nullopt);
  if (!record) return std::unexpected(std::move(record.error()));
  return json::Json(*record);
}

// The same flow as install_product, but into the folder chosen earlier for this slug in
// app_folders.
CommandResult install_product_at_location(App& app, const Args& args) {
  AppState& state = app.state();
  const std::string slug = args.text("slug");
  auto slot = install::InstallSlot::claim(state, slug);
  if (!slot) return std::unexpected(std::move(slot.error()));
  const std::optional<std::string> folder =
      state.app_folders.read([&](const auto& map) -> std::optional<std::string> {
        const auto it = map.find(slug);
        if (it == map.end()) return std::nullopt;
        return it->second;
      });
  // With no folder chosen, the call is refused before operation_lock is waited for.
  if (!folder) return std::unexpected(command_error("invalid", "choose an install folder first"));
  const OneLock::Permit permit = state.operation_lock.acquire();
  auto record = install::install_from_library(app, std::move(*slot), std::nullopt,
                                              std::filesystem::path(*folder));
  if (!record) return std::unexpected(std::move(record.error()));
  // The chosen folder is forgotten only after a successful install, so a failed install can be
  // retried into the same folder.
  state.app_folders.update([&](auto& map) { map.erase(slug); });
  return json::Json(*record);
}

CommandResult install_cancel(App& app, const Args& args) {
  const std::string slug = args.text("slug");
  // The slug's cancel flag is set during the read of the installs map; a slug that is not
  // installing is ignored, and the command still answers null.
  const bool requested = app.state().installs.read([&](const auto& map) {
    const auto it = map.find(slug);
    if (it == map.end()) return false;
    it->second->store(true);
    return true;
  });
  if (requested) log::info(log::kCommands, "install {}: cancel requested", slug);
  return nullptr;
}

// ---- installed list, opening an installed product -------------------------------------------

CommandResult installed_products(App& app, const Args&) {
  AppState& state = app.state();
  // The list is built under operation_lock, so it is never read or reconciled while an install
  // holds the lock.
  const OneLock::Permit permit = state.operation_lock.acquire();
  const std::shared_ptr<const shop::Library> library = state.library_cache.copy();
  const std::vector<install::FeedApp> apps =
      library ? install::feed_apps_of(*library) : std::vector<install::FeedApp>();
  std::vector<install::InstalledProduct> records;
  // With no cached library, or one without feed apps, the stored records are answered as they are;
  // otherwise a blocking job reconciles them with the feed apps first.
  if (apps.empty()) {
    records = install::load_installed();
  } else {
    try {
      records = app.runtime().blocking([&] { return install::reconcile_feed_apps_job(app, apps); });
    } catch (...) {
      return std::unexpected(command_error("io", job_failure_text(std::current_exception())));
    }
  }
  return json::Json(records);
}

CommandResult open_installed(App& app, const Args& args) {
  const std::string slug = args.text("slug");
  const std::optional<install::InstalledProduct> record = install::find_installed(slug);
  if (!record) return std::unexpected(command_error("invalid", "not installed by the Manager"));
  // A record without a target cannot be opened, because no folder was recorded for it.
  if (!record->target) {
    return std::unexpected(command_error("invalid", "its own setup program chose where it went"));
  }
  std::filesystem::path target(*record->target);
  // When exactly one item was placed and it is a directory, that directory is opened instead; e.g.
  // target T with placed ["Pack"] opens T/Pack. The error_code overload makes a failed check keep
  // the target.
  if (record->placed.size() == 1) {
    std::error_code ec;
    const std::filesystem::path item = target / record->placed.front();
    if (std::filesystem::is_directory(item, ec)) target = item;
  }
  if (auto opened = app.opener().open(target.string()); !opened) {
    return std::unexpected(command_error(
        "io", fmt::format("could not open {}: {}", display_path(target), opened.error())));
  }
  return nullptr;
}

CommandResult uninstall_product(App& app, const Args& args) {
  auto outcome = install::uninstall_product(app, args.text("slug"));
  // The uninstall's failure is already a CommandError and passes through unchanged.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json::Json(*outcome);
}

// ---- simulator folders -----------------------------------------------------------------------

// `install_location_of` as a blocking job; an abnormal end is kind "io".
CommandResult location_answer(App& app, const std::string& sim) {
  // Used after every simulator-folder change, so the answer is the location as it now stands.
  try {
    return json::Json(app.runtime().blocking([&] { return install::install_location_of(sim); }));
  } catch (...) {
    return std::unexpected(command_error("io", job_failure_text(std::current_exception())));
  }
}

CommandResult install_locations(App& app, const Args&) {
  try {
    // Any failure of the listing job answers an empty list rather than an error.
    return app.runtime().blocking([] { return install::install_locations_job(); });
  } catch (...) {
    return json::Json::array();
  }
}

CommandResult pick_install_location(App& app, const Args& args) {
  const std::string sim = args.text("sim");
  // Unknown simulators are refused before any picker job runs.
  if (!install::is_supported_sim(sim)) {
    return std::unexpected(command_error("invalid", "unknown simulator"));
  }
  std::expected<std::optional<std::filesystem::path>, CommandError> picked;
  try {
    picked = app.runtime().blocking(
        [&] { return install::pick_sim_folder_job(app.folder_picker(), sim); });
  } catch (...) {
    return std::unexpected(command_error("io", job_failure_text(std::current_exception())));
  }
  if (!picked) return std::unexpected(picked.error());
  // An empty pick saves nothing and answers the current location.
  if (!*picked) return location_answer(app, sim);

  const std::filesystem::path& folder = **picked;
  // The chosen folder is saved before the answer, so a save failure is io and the location is not
  // re-read.
  if (auto saved = install::save_sim_location(sim, folder); !saved) {
    return std::unexpected(command_error("io", saved.error()));
  }
  log::info(log::kCommands, "install folder for {}: {}", sim, display_path(folder));
  return location_answer(app, sim);
}

CommandResult clear_install_location(App& app, const Args& args) {
  const std::string sim = args.text("sim");
  // Clearing answers the location as it stands afterwards, through location_answer.
  if (auto saved = install::clear_sim_location(sim); !saved) {
    return std::unexpected(command_error("io", saved.error()));
  }
  return location_answer(app, sim);
}

}  // namespace

// install_cancel and open_installed run in place; every other command here is a runtime task, so
// its waits on jobs and operation_lock happen off the dispatch call.
std::vector<CommandEntry> install_commands() {
  return {
      {"install_plan", RunMode::Task, install_plan},
      {"install_product", RunMode::Task, install_product},
      {"install_product_at_location", RunMode::Task, install_product_at_location},
      {"install_cancel", RunMode::InPlace, install_cancel},
      {"installed_products", RunMode::Task, installed_products},
      {"open_installed", RunMode::InPlace, open_installed},
      {"uninstall_product", RunMode::Task, uninstall_product},
      {"install_locations", RunMode::Task, install_locations},
      {"pick_install_location", RunMode::Task, pick_install_location},
      {"clear_install_location", RunMode::Task, clear_install_location},
  };
}

}  // namespace vm
