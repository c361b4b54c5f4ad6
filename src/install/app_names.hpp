#pragma once
// The companion apps' name rule and default folder. An app name is used as a registry entry name,
// a file name and a process name, so nothing that fails `is_app_name` is ever looked up.
#include <filesystem>
#include <string_view>

namespace vm::install {

// 2 to 32 bytes, an ASCII letter first, then ASCII letters and digits only.
bool is_app_name(std::string_view text);

// Whether the app may go into a folder the user chooses: exactly "Halvex", "HalvexXP",
// "Halvex2020" and "Halvex2024" (letter case counts).
bool app_accepts_folder(std::string_view app);

// The folder named after the app in the local application-data folder (`local_app_data`). Nothing
// is created or looked at on disk.
std::filesystem::path default_app_folder(std::string_view app);

}  // namespace vm::install
