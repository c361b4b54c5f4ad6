#pragma once
// The environment variables the program reads, with their Linux fall-backs.
//
// The Windows names are honoured when set (tests point them at a temporary folder); otherwise
// LOCALAPPDATA falls back to $XDG_DATA_HOME (or ~/.local/share), APPDATA to $XDG_CONFIG_HOME
// (or ~/.config), USERPROFILE to $HOME and COMPUTERNAME to the host name.
#include <filesystem>
#include <optional>
#include <string>

namespace vm::platform {

// The raw value of an environment variable, or none when unset.
std::optional<std::string> env_var(const char* name);

// The user's local application-data folder (never the shared temporary folder).
std::filesystem::path local_app_data_folder();
// The user's roaming application-data folder.
std::filesystem::path roaming_app_data_folder();
// The user's profile (home) folder.
std::filesystem::path user_profile_folder();
// The XDG configuration folder ($XDG_CONFIG_HOME or ~/.config).
std::filesystem::path xdg_config_folder();
// The XDG data folder ($XDG_DATA_HOME or ~/.local/share).
std::filesystem::path xdg_data_folder();
// COMPUTERNAME when set (even empty), otherwise the host name; none when neither is known.
std::optional<std::string> computer_name();
// SystemRoot when set, otherwise none.
std::optional<std::string> system_root();

}  // namespace vm::platform
