#pragma once
// Temporary folders for tests, the per-user folders the program reads from the environment, and
// small whole-file helpers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  // A fresh folder in `parent` instead.
  explicit TempDir(const fs::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rest) const { return path_ / rest; }

 private:
  fs::path path_;
};

// The per-user folders of one test, all below `root` and created empty:
//   root/local   LOCALAPPDATA       (the data folder is local/Velmora/Manager)
//   root/config  XDG_CONFIG_HOME    (where the registry emulation lives)
//   root/data    XDG_DATA_HOME
//   root/home    HOME
// APPDATA and USERPROFILE are left unset so that they fall back to the two above.
class UserFolders {
 public:
  explicit UserFolders(const fs::path& root);

  const fs::path& root() const { return root_; }
  fs::path local_app_data() const { return root_ / "local"; }
  fs::path config_home() const { return root_ / "config"; }
  fs::path data_home() const { return root_ / "data"; }
  fs::path home() const { return root_ / "home"; }
  fs::path data_dir() const { return local_app_data() / "Velmora" / "Manager"; }
  fs::path legacy_data_dir() const { return local_app_data() / "Velmora" / "RezuZizeved"; }
  fs::path settings_file() const { return data_dir() / "settings.json"; }
  fs::path log_file() const { return data_dir() / "manager.log"; }

  // Variables to set, as (name, value).
  std::vector<std::pair<std::string, std::string>> env() const;
  // Variables to remove.
  static std::vector<std::string> unset_env();

 private:
  fs::path root_;
};

// Points the current process at `UserFolders` (setenv) for in-process tests; puts the previous
// values back on destruction.
class ScopedUserEnv {
 public:
  explicit ScopedUserEnv(const fs::path& root);
  ~ScopedUserEnv();
  ScopedUserEnv(const ScopedUserEnv&) = delete;
  ScopedUserEnv& operator=(const ScopedUserEnv&) = delete;

  const UserFolders& folders() const { return folders_; }

 private:
  UserFolders folders_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets or removes one variable for the scope.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, std::optional<std::string> value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Whole-file helpers; they throw std::runtime_error on failure so a test stops at once.
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);  // creates the parent folders

// The first line of a file another process writes in its own time (a fixture program's process
// id): waits until the file holds a whole line, or throws after a minute.
std::string read_line_when_written(const fs::path& path);

// The file's lines without their line feeds (a last line without a line feed is kept).
std::vector<std::string> read_lines(const fs::path& path);

// The permission bits of a file or folder (e.g. 0700).
unsigned mode_of(const fs::path& path);

}  // namespace vm::test
