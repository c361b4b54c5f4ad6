#pragma once
// The simulators the Manager installs into and how their folders are found on this PC: X-Plane 12
// from "x-plane_install_12.txt" in the local application-data folder, Microsoft Flight Simulator
// from the packages folder named in its "UserCfg.opt" (and, when several Community folders come
// into question, the package names in its "Content.xml" catalogues).
//
// The text rules (lines, quotes, separators, names) are pure functions over the files' text, kept
// apart from the file access so that Windows-shaped content (CRLF lines, "D:\X-Plane 12\") is
// read exactly as the simulators write it.
//
// Folder texts on this system: the simulators' files, the settings and Apps-and-features entries
// hold Windows paths. This build runs on Linux, where a folder text is used as written when it is
// an absolute POSIX path ("/games/X-Plane 12"); a Windows drive or share path ("D:\X-Plane 12",
// "\\server\share"), a root-relative or a relative text names nothing on this system and counts as
// no folder (`local_folder_path`).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vm::install {

// The simulators the Manager installs into, in the order `install_locations` lists them.
inline constexpr std::array<std::string_view, 3> supported_sims = {"msfs2024", "msfs2020", "xp12"};

bool is_supported_sim(std::string_view id);
// "MSFS 2024", "MSFS 2020", "X-Plane 12", "Prepar3D", "FSX", "DCS"; "this simulator" for any
// other text. Exact and case-sensitive.
std::string_view sim_display_name(std::string_view id);

// ---- text rules ---------------------------------------------------------------------------------

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// A folder text as a path of this system: an absolute POSIX path as written; none for anything
// else (empty, Windows drive or share paths, relative texts).
std::optional<std::filesystem::path> local_folder_path(std::string_view text);
// Whether two paths have the same components (repeated separators, a trailing separator and "."
// steps make no difference; ".." is a component like any other).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The candidate folder texts of "x-plane_install_12.txt", in file order: lines split at line
// feeds (a carriage return before the feed dropped; a final line without a feed counts), each
// trimmed of white space and then of every trailing "/" and "\"; empty results skipped. A byte
// order mark at the start of the file is dropped.
std::vector<std::string> xplane_install_lines(std::string_view text);

// The packages folder named in a "UserCfg.opt": the text between the first two double quotes that
// follow the first "InstalledPackagesPath", trimmed; none when there is no such pair or the value
// is empty.
std::optional<std::string> usercfg_packages_path(std::string_view text);

// The package names a "Content.xml" lists: every value of name="...", ASCII lower-cased, with a
// "communityfsNN-" style prefix (a value of 15 bytes or more starting with "communityfs" whose
// fourteenth byte is "-") cut off. A value without its closing quote ends the reading.
std::vector<std::string> content_xml_names(std::string_view text);

// ---- the simulators' files ---------------------------------------------------------------------

// The per-user folders detection reads. A folder is absent when its variable is unset or empty.
struct SimEnv {
  std::optional<std::filesystem::path> local_app_data;  // LOCALAPPDATA
  std::optional<std::filesystem::path> app_data;        // APPDATA
  std::optional<std::filesystem::path> user_profile;    // USERPROFILE

  // This system's folders; on Linux each has its XDG or home fall-back, so none is absent.
  static SimEnv from_system();
};

// The fixed names of one Microsoft Flight Simulator version (2020 or 2024).
struct MsfsNames {
  std::string_view package_family;
  std::string_view settings_folder;
  std::vector<std::string_view> addon_folders;
};
MsfsNames msfs_names(int version);

// The "UserCfg.opt" files to look at, in order (Store install, then the two roaming settings
// folders), each only when its folder is known.
std::vector<std::filesystem::path> msfs_config_files(int version, const SimEnv& env);

// One of "X-Plane.app" (folder), "X-Plane.exe" (file), "Custom Scenery" (folder) or
// "Resources/plugins" (folder) is inside it.
bool is_xplane12_folder(const std::filesystem::path& folder);

// The first line of "x-plane_install_12.txt" naming an X-Plane 12 folder.
std::optional<std::filesystem::path> detect_xplane12(const SimEnv& env);
std::optional<std::filesystem::path> detect_xplane12();

// The names every "Content.xml" below the version's roaming settings folder lists.
std::set<std::string> community_name_set(int version, const SimEnv& env);
// 0 for an empty name set; -1 when the folder cannot be listed; otherwise how many of its
// subfolders carry a name (lower-cased) of the set.
std::int64_t score_community_folder(const std::filesystem::path& candidate,
                                    const std::set<std::string>& names);

// The add-on ("Community") folder of Microsoft Flight Simulator 2020 or 2024.
std::optional<std::filesystem::path> detect_msfs_community(int version, const SimEnv& env);
std::optional<std::filesystem::path> detect_msfs_community(int version);

}  // namespace vm::install
