#include "install/msfs_split.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/unix_time.hpp"
#include "install/app_versions.hpp"
#include "install/edition_marker.hpp"
#include "lib/app.hpp"

namespace vm::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSharedApp = "Halvex";
constexpr std::string_view kBlockers[] = {"Halvex", "CorvaneManager", "FlightSimulator",
                                          "FlightSimulator2024"};

}  // namespace

bool is_msfs_edition(std::string_view app) {
  return app == "Halvex2020" || app == "Halvex2024";
}

fs::path split_record_path(std::string_view app) {
  return data_dir() / fmt::format("msfs-split-{}.json", app);
}

bool has_split_record(std::string_view app) {
  const auto text = files::read_file(split_record_path(app));
  if (!text) return false;
  const auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) return false;
  const auto at = parsed->find("at");
  const auto from = parsed->find("from");
  if (at == parsed->end() || from == parsed->end() || !from->is_string()) return false;
  if (at->is_number_unsigned()) {
    const auto n = at->get<std::uint64_t>();
    return n >= 1 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (at->is_number_integer()) return at->get<std::int64_t>() >= 1;
  return false;
}

bool is_edition_install(std::string_view app, const fs::path& folder) {
  if (!is_msfs_edition(app)) return false;
  const auto marker = read_edition_marker(folder);
  std::error_code ec;
  if (!fs::is_regular_file(app_exe_path(folder, app), ec)) return false;
  return marker && marker->names_edition(app);
}

std::expected<void, std::string> write_split_record(const platform::Registry& registry,
                                                    std::string_view app,
                                                    std::string_view shared_folder) {
  if (!is_msfs_edition(app)) return {};
  const auto entry = read_app_uninstall_entry(registry, app);
  if (!entry) return std::unexpected("The independent installation was not registered.");
  if (!is_edition_install(app, fs::path(entry->dir))) {
    return std::unexpected("The independent app and its edition could not be verified.");
  }
  json::Json record = json::Json::object();
  record["at"] = unix_now();
  record["from"] = std::string(shared_folder);
  return files::write_atomic(split_record_path(app), json::dump_compact(record),
                             files::TempName::ReplaceExtension);
}

std::expected<void, std::string> write_split_record(App& app, std::string_view app_name,
                                                    std::string_view shared_folder) {
  return write_split_record(app.registry(), app_name, shared_folder);
}

bool split_blockers_running(const platform::Registry& registry,
                            const platform::ProcessTable& processes, std::string_view app) {
  if (!is_msfs_edition(app)) return false;
  if (!read_app_uninstall_entry(registry, kSharedApp)) return false;
  for (std::string_view blocker : kBlockers) {
    if (is_exe_running(processes, blocker)) return true;
  }
  return false;
}

bool split_blockers_running(App& app, std::string_view app_name) {
  return split_blockers_running(app.registry(), app.processes(), app_name);
}

std::expected<void, std::string> msfs_split_cleanup(App&, const std::vector<shop::LibraryItem>&) {
  return {};
}

}  // namespace vm::install
