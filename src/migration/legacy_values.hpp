#pragma once
// Fixed values of the maker's older manager (CorvaneManager) and of the maker's code-signing
// identities, shared by the move's checks, its retirement of the old manager and the install
// guards. None of them is a setting.
#include <string_view>

namespace vm {

// The old manager's name: its folder "CorvaneManager" (under LOCALAPPDATA for the program, under
// APPDATA for its saved data), its executable "CorvaneManager.exe" and process, its per-user
// Apps-and-features key and its shortcut "CorvaneManager.lnk".
inline constexpr std::string_view kOldManagerApp = "CorvaneManager";

// The purchases the old manager saved, in "<APPDATA>/CorvaneManager", and those each old companion
// edition saved, in "<APPDATA>/<app>", all of one form:
//   {"email": "...", "purchases": [{"slug": "...", "simulators": ["msfs2020", "xp12"]}]}
inline constexpr std::string_view kSavedPurchasesFile = "purchases.json";

// The common name of the maker's current code-signing certificate (21 characters). A signer
// certificate names it when its common name is this name, whole, letter case ignored.
inline constexpr std::string_view kMakerSigningName = "Velmora Software Ltd.";

// The maker's earlier code-signing identity: a whole certificate subject in Windows' form, matched
// exactly (letter case counts). Accepted on the old manager's own executable only.
inline constexpr std::string_view kEarlierMakerSubject =
    "CN=Velmora Simulations, O=Velmora, L=Boras, S=Vastergotland, C=SE";

}  // namespace vm
