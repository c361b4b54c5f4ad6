#pragma once
// Fixed names of the old manager (CorvaneManager) and of the maker's signing identities, shared by
// the retirement of the old manager and the checks of the editions that replace it.
#include <string_view>

namespace vm::legacy {

// The old manager's folder name, executable and process name.
inline constexpr std::string_view kManagerName = "CorvaneManager";
inline constexpr std::string_view kManagerExe = "CorvaneManager.exe";

// Its per-user Apps-and-features key and the user's start-with-Windows key (both under HKCU).
inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\CorvaneManager";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// What its registration must say to be recognised (letter case counts).
inline constexpr std::string_view kRegistrationDisplayName = "Velmora Manager";
inline constexpr std::string_view kRegistrationPublisher = "Velmora";

// The common name of the maker's current signing identity. A signer is the maker when its subject
// holds "CN=" and this name at the start or after a comma, followed by a comma or the end.
inline constexpr std::string_view kMakerSigningName = "Velmora Software Ltd.";
// The maker's earlier identity: accepted on the old manager only, as the whole subject exactly.
inline constexpr std::string_view kMakerEarlierSubject =
    "CN=Velmora Simulations, O=Velmora, L=Boras, S=Vastergotland, C=SE";

}  // namespace vm::legacy
