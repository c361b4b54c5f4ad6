/*
 * Finds each supported simulator's install folder and builds on it the window's location list, the
 * place a zip product goes by kind, and the checks on a folder chosen in the picker. A saved
 * settings entry wins while it is still a directory; otherwise the simulator's own detector
 * decides. The settings-and-system overload of resolve_sim_folder backs install_location_of,
 * resolve_install_target and pick_sim_folder_job, so each call reads the settings file and probes
 * the disk again. Saving or clearing goes through modify_settings, and the next resolve sees the
 * change.
 */
#include "install/locations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "platform/folder_picker.hpp"
#include "shop/product.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

// Any error, such as a missing path or denied access, reads as "not a directory", so callers treat
// an unreadable folder like an absent one.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The last component of a path text, ignoring trailing separators; none for a root or "..".
std::optional<std::string> last_component(const fs::path& p) {
  // Only '/' counts as a separator. For example "/a/Community/" trims to "/a/Community" and gives
  // "Community". "/" keeps its single slash, leaves an empty name and gives none.
  std::string_view text = p.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string_view source_word(FolderSource source) {
  return source == FolderSource::Saved ? "saved" : "detected";
}

std::optional<ResolvedFolder> resolve_sim_folder(std::string_view id, const Settings& settings,
                                                 const SimEnv& env) {
  // Other simulators are only ever named: not even a hand-edited settings entry resolves them.
  if (!is_supported_sim(id)) return std::nullopt;
  // A saved entry that no longer converts to a local path or is not a directory falls through to
  // detection instead of failing.
  if (auto saved = settings.locations.find(std::string(id)); saved != settings.locations.end()) {
    if (auto folder = local_folder_path(saved->second); folder && is_dir(*folder)) {
      return ResolvedFolder{std::move(*folder), FolderSource::Saved};
    }
  }
  // An id without a detector in this chain leaves `detected` empty and resolves to none.
  std::optional<fs::path> detected;
  if (id == "xp12") {
    detected = detect_xplane12(env);
  } else if (id == "msfs2024") {
    detected = detect_msfs_community(2024, env);
  } else if (id == "msfs2020") {
    detected = detect_msfs_community(2020, env);
  }
  if (!detected) return std::nullopt;
  return ResolvedFolder{std::move(*detected), FolderSource::Detected};
}

std::optional<ResolvedFolder> resolve_sim_folder(std::string_view id) {
  return resolve_sim_folder(id, load_settings(), SimEnv::from_system());
}

void to_json(json::Json& j, const SimLocation& l) {
  j = json::Json::object();
  j["sim"] = l.sim;
  j["label"] = l.label;
  j["folder"] = json::or_null(l.folder);
  j["source"] = l.source;
}

SimLocation install_location_of(std::string_view id) {
  // Starts as "none" with no folder, and both fields change only when a folder resolves.
  SimLocation location{std::string(id), std::string(sim_display_name(id)), std::nullopt, "none"};
  if (auto resolved = resolve_sim_folder(id)) {
    location.folder = display_path(resolved->folder);
    location.source = source_word(resolved->source);
  }
  return location;
}

json::Json install_locations_job() {
  json::Json out = json::Json::array();
  for (std::string_view id : supported_sims) out.push_back(install_location_of(id));
  return out;
}

InstallTarget install_target_in(std::string_view id, std::string_view kind,
                                const fs::path& sim_folder) {
  // Every id but "xp12" installs straight into the resolved folder whatever the kind. For "xp12"
  // with kind "plugin", the folder is sim_folder/Resources/plugins.
  if (id != "xp12") return {sim_folder, "the Community folder"};
  if (kind == "scenery") return {sim_folder / "Custom Scenery", "Custom Scenery"};
  if (kind == "utility" || kind == "plugin") {
    return {sim_folder / "Resources" / "plugins", "Resources\\plugins"};
  }
  if (kind == "livery" || kind == "aircraft")
    return {sim_folder / "Aircraft", "the Aircraft folder"};
  // An "xp12" kind not named above goes into the simulator folder itself.
  return {sim_folder, "the X-Plane folder"};
}

std::expected<InstallTarget, std::string> resolve_install_target(const shop::Product& product,
                                                                 std::string_view id) {
  // Checks run in order (sold for the id, supported, folder known), and the first one that fails
  // supplies the user's text.
  const std::string_view name = sim_display_name(id);
  if (std::ranges::find(product.sims, id) == product.sims.end()) {
    return std::unexpected(fmt::format("{} is not sold for {}", product.title, name));
  }
  if (!is_supported_sim(id)) {
    return std::unexpected(fmt::format(
        "the Manager cannot install for {} yet; download it from your library on the shop", name));
  }
  const auto resolved = resolve_sim_folder(id);
  if (!resolved) {
    return std::unexpected(fmt::format(
        "no {} folder is known on this PC; choose one under Settings, Simulator folders", name));
  }
  return install_target_in(id, product.kind, resolved->folder);
}

std::string pick_dialog_title(std::string_view id) {
  return fmt::format("Choose the {} folder the Manager installs into", sim_display_name(id));
}

bool is_community_folder_name(std::string_view last_component) {
  // "community" alone is 9 bytes, so the size test only lets through names long enough to carry
  // the prefix. "Community2024" and "COMMUNITY" pass, "Communit" does not.
  return last_component.size() >= 9 && ascii_lower(last_component).starts_with("community");
}

std::expected<fs::path, std::string> check_picked_folder(std::string_view id,
                                                         const fs::path& chosen) {
  // The dialog answers absolute paths; anything else could only be read against the current folder.
  if (!chosen.is_absolute() || !is_dir(chosen)) {
    return std::unexpected(std::string("that is not a folder"));
  }
  if (id == "xp12") {
    if (is_xplane12_folder(chosen)) return chosen;
    return std::unexpected(
        std::string("choose the X-Plane 12 folder itself, containing the X-Plane application"));
  }
  // For the other ids the chosen folder passes when it is itself a Community folder. Otherwise a
  // "Community2024" child is preferred over a "Community" child. For example "/x/Packages" holding
  // both gives "/x/Packages/Community2024".
  if (auto name = last_component(chosen); name && is_community_folder_name(*name)) return chosen;
  for (const char* sub : {"Community2024", "Community"}) {
    if (is_dir(chosen / sub)) return chosen / sub;
  }
  return std::unexpected(std::string(
      "choose the simulator's Community folder (it is under the packages folder MSFS installs "
      "to)"));
}

std::expected<std::optional<fs::path>, CommandError> pick_sim_folder_job(
    platform::FolderPicker& picker, std::string_view id) {
  // The dialog opens at the currently resolved folder when there is one.
  platform::FolderPickRequest request{pick_dialog_title(id), std::nullopt};
  if (auto current = resolve_sim_folder(id)) request.start = current->folder;
  auto picked = picker.pick_folder(request);
  // There are three outcomes: the picker failed ("io"), the user dismissed it (an empty optional,
  // not an error), or a folder was chosen and still has to pass the checks.
  if (!picked) return std::unexpected(command_error("io", picked.error()));
  if (!*picked) return std::optional<fs::path>();
  auto checked = check_picked_folder(id, **picked);
  if (!checked) return std::unexpected(command_error("invalid", checked.error()));
  return std::optional<fs::path>(std::move(*checked));
}

std::expected<void, std::string> save_sim_location(std::string_view id, const fs::path& folder) {
  // The display text is what gets stored, and resolve_sim_folder turns it back into a path through
  // local_folder_path.
  return modify_settings([&](Settings& s) { s.locations[std::string(id)] = display_path(folder); });
}

std::expected<void, std::string> clear_sim_location(std::string_view id) {
  return modify_settings([&](Settings& s) { s.locations.erase(std::string(id)); });
}

}  // namespace vm::install
