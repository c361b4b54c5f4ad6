/*
 * Stateless checks on companion app names. is_app_name gates names used in registry, file and
 * process lookups. app_accepts_folder picks the apps allowed a user-chosen folder, and
 * default_app_folder builds the default path.
 */
#include "install/app_names.hpp"

#include "base/data_dir.hpp"

namespace vm::install {
namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool is_app_name(std::string_view text) {
  // Length counts bytes; "A1" passes, "A" fails on length and "1A" fails on its first byte.
  if (text.size() < 2 || text.size() > 32) return false;
  if (!is_ascii_letter(text.front())) return false;
  for (char c : text) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
  }
  return true;
}

bool app_accepts_folder(std::string_view app) {
  return app == "Halvex" || app == "HalvexXP" || app == "Halvex2020" || app == "Halvex2024";
}

std::filesystem::path default_app_folder(std::string_view app) {
  return local_app_data() / std::filesystem::path(std::string(app));
}

}  // namespace vm::install
