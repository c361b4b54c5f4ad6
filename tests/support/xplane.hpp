#pragma once
// X-Plane 12 as the program finds it on a user's machine.
#include <filesystem>

#include "support/temp_dir.hpp"

namespace vm::test {

// X-Plane 12 in `folder` as its installer leaves it: its plugins folder there, and the folder
// named in the user's "x-plane_install_12.txt" with a trailing backslash and a Windows line end.
inline void detect_xplane12(const UserFolders& folders, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "Resources" / "plugins");
  write_file(folders.local_app_data() / "x-plane_install_12.txt", folder.string() + "\\\r\n");
}

}  // namespace vm::test
