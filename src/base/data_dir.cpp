/*
 * Derives each of the program's file paths from the platform's local application-data folder, so
 * the settings, log and marker files all sit under one data folder.
 */
#include "base/data_dir.hpp"

#include "platform/environment.hpp"

namespace vm {

std::filesystem::path local_app_data() {
  return platform::local_app_data_folder();
}
std::filesystem::path data_dir() {
  return local_app_data() / "Velmora" / "Manager";
}
// A sibling of `data_dir` under the same "Velmora" folder.
std::filesystem::path legacy_data_dir() {
  return local_app_data() / "Velmora" / "RezuZizeved";
}
std::filesystem::path settings_path() {
  return data_dir() / "settings.json";
}
std::filesystem::path log_file_path() {
  return data_dir() / "manager.log";
}
std::filesystem::path show_next_start_path() {
  return data_dir() / "show-next-start";
}

}  // namespace vm
