/*
 * Answers per-user folders and machine values from environment variables. When a variable is unset
 * or empty it falls back to the XDG base folders, the password database or the host name.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/environment.hpp"

namespace vm::platform {
namespace {

// HOME comes first when it is set and non-empty, then the password entry of the real user id, and
// "/" last, so some path is always answered.
std::filesystem::path home_folder() {
  if (auto home = env_var("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path, else home joined with `rest`.
std::filesystem::path xdg_folder(const char* var, const char* rest) {
  // A relative value is ignored, so XDG_CONFIG_HOME=cfg gives home/.config.
  if (auto v = env_var(var); v && !v->empty() && (*v)[0] == '/') return *v;
  return home_folder() / rest;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path local_app_data_folder() {
  if (auto v = env_var("LOCALAPPDATA"); v && !v->empty()) return *v;
  return xdg_data_folder();
}

std::filesystem::path roaming_app_data_folder() {
  if (auto v = env_var("APPDATA"); v && !v->empty()) return *v;
  return xdg_config_folder();
}

std::filesystem::path user_profile_folder() {
  if (auto v = env_var("USERPROFILE"); v && !v->empty()) return *v;
  return home_folder();
}

std::filesystem::path xdg_config_folder() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path xdg_data_folder() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::string> computer_name() {
  // COMPUTERNAME is answered even when it is set but empty, unlike the folder variables.
  if (auto v = env_var("COMPUTERNAME")) return v;
  char buf[256] = {};
  // Passing the size less one keeps the last byte zero, so buf stays terminated even when the name
  // is cut short.
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return std::string(buf);
  return std::nullopt;
}

std::optional<std::string> system_root() {
  return env_var("SystemRoot");
}

}  // namespace vm::platform
