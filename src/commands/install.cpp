// The simulator-folder commands of the "Simulator folders" settings card.
#include <fmt/format.h>

#include <exception>

#include "commands/dispatcher.hpp"
#include "install/locations.hpp"
#include "install/sims.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

namespace vm {
namespace {

// What a blocking job that ended abnormally leaves for the user.
std::string job_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return fmt::format("the background job failed: {}", e.what());
  } catch (...) {
    return "the background job failed";
  }
}

// `install_location_of` as a blocking job; an abnormal end is kind "io".
CommandResult location_answer(App& app, const std::string& sim) {
  try {
    return json::Json(app.runtime().blocking([&] { return install::install_location_of(sim); }));
  } catch (...) {
    return std::unexpected(command_error("io", job_failure_text(std::current_exception())));
  }
}

CommandResult install_locations(App& app, const Args&) {
  try {
    return app.runtime().blocking([] { return install::install_locations_job(); });
  } catch (...) {
    return json::Json::array();
  }
}

CommandResult pick_install_location(App& app, const Args& args) {
  const std::string sim = args.text("sim");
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
  if (!*picked) return location_answer(app, sim);

  const std::filesystem::path& folder = **picked;
  if (auto saved = install::save_sim_location(sim, folder); !saved) {
    return std::unexpected(command_error("io", saved.error()));
  }
  log::info(log::kCommands, "install folder for {}: {}", sim, display_path(folder));
  return location_answer(app, sim);
}

CommandResult clear_install_location(App& app, const Args& args) {
  const std::string sim = args.text("sim");
  if (auto saved = install::clear_sim_location(sim); !saved) {
    return std::unexpected(command_error("io", saved.error()));
  }
  return location_answer(app, sim);
}

}  // namespace

std::vector<CommandEntry> install_commands() {
  return {
      {"install_locations", RunMode::Task, install_locations},
      {"pick_install_location", RunMode::Task, pick_install_location},
      {"clear_install_location", RunMode::Task, clear_install_location},
  };
}

}  // namespace vm
