/*
 * Finds the supported simulators' folders on this system by reading their own files and applying
 * the text rules declared alongside. X-Plane 12 detection reads the install list in the local
 * application-data folder and takes the first absolute line whose folder holds an X-Plane marker.
 * Microsoft Flight Simulator detection collects packages folders from each "UserCfg.opt", drops
 * repeats by comparing components, keeps the version's add-on folders that exist, and when several
 * remain scores each against the names in the "Content.xml" catalogues. Reads are capped and need
 * valid UTF-8, and filesystem errors count as absence, never as a thrown failure.
 */
#include "install/sims.hpp"

#include <algorithm>
#include <system_error>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/environment.hpp"

namespace vm::install {
namespace fs = std::filesystem;
namespace {

// Exactly the code points with Unicode's White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// The largest simulator file read: "UserCfg.opt" and "x-plane_install_12.txt" hold a few
// kilobytes, a package catalogue's "Content.xml" one line per installed package.
constexpr std::size_t kSimFileMaxBytes = 16 * 1024 * 1024;

// A whole file as text; none when it cannot be read, is no regular file, is larger than
// `kSimFileMaxBytes` or is not valid UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  // An unreadable file, or one past the cap, gives no bytes; text that is not valid UTF-8 is
  // refused as well, so the text rules only see well-formed input.
  auto bytes = files::read_outside_file(path, kSimFileMaxBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

bool is_dir(const fs::path& p) {
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The components of a path's text, without empty and "." components.
std::vector<std::string_view> components_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A leading "/" is kept as a component of its own so that "/a" and "a" differ. For "/a//b/" the
  // loop adds "a" and "b" and skips the empty parts, giving ["/", "a", "b"].
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  // Running to i == size takes the part after the last "/", because end is clamped to the size
  // when no further "/" is found.
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view part = text.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

}  // namespace

bool is_supported_sim(std::string_view id) {
  return std::ranges::find(supported_sims, id) != supported_sims.end();
}

std::string_view sim_display_name(std::string_view id) {
  if (id == "msfs2024") return "MSFS 2024";
  if (id == "msfs2020") return "MSFS 2020";
  if (id == "xp12") return "X-Plane 12";
  if (id == "p3d") return "Prepar3D";
  if (id == "fsx") return "FSX";
  if (id == "dcs") return "DCS";
  return "this simulator";
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  // Undecodable bytes count as non-white-space and advance one byte, so they are kept. For "  a "
  // begin is 2 and end is 3, giving "a"; an all-white-space text gives an empty view.
  std::size_t end = 0;  // one past the last code point that is not white space
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8_at(text, i);
    const std::size_t len = cp ? cp->length : 1;
    if (!cp || !is_white_space(cp->value)) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::optional<fs::path> local_folder_path(std::string_view text) {
  // Only a leading "/" is accepted, so "D:\X-Plane 12" and "\\server\share" give none.
  if (!text.starts_with('/')) return std::nullopt;
  return fs::path(std::string(text));
}

bool same_components(const fs::path& a, const fs::path& b) {
  return components_of(a.native()) == components_of(b.native());
}

std::vector<std::string> xplane_install_lines(std::string_view text) {
  // The UTF-8 byte order mark.
  constexpr std::string_view kBom = "\xef\xbb\xbf";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    // Moving past the feed ends the loop after a last line that has no feed, since i then becomes
    // size + 1.
    i = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    while (!line.empty() && (line.back() == '/' || line.back() == '\\')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::optional<std::string> usercfg_packages_path(std::string_view text) {
  // Only the first key counts; the opening quote is the next one after it anywhere in the text.
  const std::size_t key = text.find("InstalledPackagesPath");
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find('"', key);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view value = trim_white_space(text.substr(open + 1, close - open - 1));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> content_xml_names(std::string_view text) {
  constexpr std::string_view kName = "name=\"";
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t at = text.find(kName, i);
    if (at == std::string_view::npos) break;
    const std::size_t begin = at + kName.size();
    const std::size_t close = text.find('"', begin);
    if (close == std::string_view::npos) break;
    std::string value = ascii_lower(text.substr(begin, close - begin));
    // The prefix is 14 bytes: "communityfs", two further bytes that are not checked, then "-".
    // "communityfs01-my-pack" becomes "my-pack"; the 15-byte minimum leaves at least one byte.
    if (value.starts_with("communityfs") && value.size() >= 15 && value[13] == '-') {
      value.erase(0, 14);
    }
    out.push_back(std::move(value));
    i = close + 1;
  }
  return out;
}

SimEnv SimEnv::from_system() {
  return SimEnv{platform::local_app_data_folder(), platform::roaming_app_data_folder(),
                platform::user_profile_folder()};
}

MsfsNames msfs_names(int version) {
  if (version == 2024) {
    // The 2024 version looks for two add-on folder names, in this order.
    return {"Microsoft.Limitless_8wekyb3d8bbwe",
            "Microsoft Flight Simulator 2024",
            {"Community", "Community2024"}};
  }
  return {"Microsoft.FlightSimulator_8wekyb3d8bbwe", "Microsoft Flight Simulator", {"Community"}};
}

std::vector<fs::path> msfs_config_files(int version, const SimEnv& env) {
  const MsfsNames names = msfs_names(version);
  const fs::path settings_folder(std::string(names.settings_folder));
  std::vector<fs::path> out;
  // Each candidate is added only when its base folder is known, so an empty environment gives no
  // files.
  if (env.local_app_data) {
    out.push_back(*env.local_app_data / "Packages" / std::string(names.package_family) /
                  "LocalCache" / "UserCfg.opt");
  }
  if (env.app_data) out.push_back(*env.app_data / settings_folder / "UserCfg.opt");
  if (env.user_profile) {
    out.push_back(*env.user_profile / "AppData" / "Roaming" / settings_folder / "UserCfg.opt");
  }
  return out;
}

bool is_xplane12_folder(const fs::path& folder) {
  return is_dir(folder / "X-Plane.app") || is_file(folder / "X-Plane.exe") ||
         is_dir(folder / "Custom Scenery") || is_dir(folder / "Resources" / "plugins");
}

std::optional<fs::path> detect_xplane12(const SimEnv& env) {
  // Without the local application-data folder there is no install list to read.
  if (!env.local_app_data) return std::nullopt;
  const auto text = read_text_file(*env.local_app_data / "x-plane_install_12.txt");
  if (!text) return std::nullopt;
  // The first line naming a folder that holds a marker wins; later lines are not looked at.
  for (const std::string& line : xplane_install_lines(*text)) {
    auto folder = local_folder_path(line);
    if (folder && is_xplane12_folder(*folder)) return folder;
  }
  return std::nullopt;
}

std::optional<fs::path> detect_xplane12() {
  return detect_xplane12(SimEnv::from_system());
}

std::set<std::string> community_name_set(int version, const SimEnv& env) {
  std::set<std::string> names;
  // Without the roaming folder, and below when the settings folder cannot be listed, the set is
  // empty; an iteration error keeps the names already gathered.
  if (!env.app_data) return names;
  const fs::path settings = *env.app_data / std::string(msfs_names(version).settings_folder);
  std::error_code ec;
  fs::directory_iterator it(settings, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_dir(it->path())) continue;
    const auto text = read_text_file(it->path() / "Content.xml");
    if (!text) continue;
    for (std::string& name : content_xml_names(*text)) names.insert(std::move(name));
  }
  return names;
}

std::int64_t score_community_folder(const fs::path& candidate, const std::set<std::string>& names) {
  // With no names every candidate scores 0, so the caller's strict comparison keeps the first
  // candidate.
  if (names.empty()) return 0;
  std::error_code ec;
  fs::directory_iterator it(candidate, ec);
  // An unlistable folder scores below every listable one, since those score 0 or more.
  if (ec) return -1;
  std::int64_t score = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_dir(it->path())) continue;
    // The folder name is lower-cased to match the lower-cased catalogue names.
    if (names.contains(ascii_lower(display_path(it->path().filename())))) ++score;
  }
  return score;
}

std::optional<fs::path> detect_msfs_community(int version, const SimEnv& env) {
  std::vector<fs::path> packages;
  for (const fs::path& config : msfs_config_files(version, env)) {
    const auto text = read_text_file(config);
    if (!text) continue;
    const auto value = usercfg_packages_path(*text);
    if (!value) continue;
    auto folder = local_folder_path(*value);
    if (!folder) continue;
    // "/games/MSFS/" and "/games/MSFS" count as one packages folder.
    const bool seen = std::ranges::any_of(
        packages, [&](const fs::path& earlier) { return same_components(earlier, *folder); });
    if (!seen) packages.push_back(std::move(*folder));
  }

  std::vector<fs::path> candidates;
  for (const fs::path& folder : packages) {
    for (std::string_view name : msfs_names(version).addon_folders) {
      fs::path candidate = folder / std::string(name);
      if (is_dir(candidate)) candidates.push_back(std::move(candidate));
    }
  }
  if (candidates.empty()) return std::nullopt;
  // A single candidate is returned without reading any catalogue.
  if (candidates.size() == 1) return candidates.front();

  const std::set<std::string> names = community_name_set(version, env);
  std::size_t best = 0;
  std::int64_t best_score = score_community_folder(candidates[0], names);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const std::int64_t score = score_community_folder(candidates[i], names);
    // Ties keep the earlier candidate, which follows the order of the config files and then of the
    // add-on folder names.
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return candidates[best];
}

std::optional<fs::path> detect_msfs_community(int version) {
  return detect_msfs_community(version, SimEnv::from_system());
}

}  // namespace vm::install
