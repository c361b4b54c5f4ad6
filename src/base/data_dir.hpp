#pragma once
// Where the program keeps its own files: "Velmora/Manager" in the local application-data folder.
#include <filesystem>

namespace vm {

std::filesystem::path local_app_data();
std::filesystem::path data_dir();
// The folder's earlier name, moved to `data_dir` at start.
std::filesystem::path legacy_data_dir();
std::filesystem::path settings_path();
std::filesystem::path log_file_path();
std::filesystem::path show_next_start_path();

}  // namespace vm
