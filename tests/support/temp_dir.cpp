/*
 * Makes uniquely named temporary folders and removes them recursively, lays out one test's
 * per-user folders, and applies them to the process environment for a scope, restoring earlier
 * values. Whole-file helpers throw on failure.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vm::test {
namespace {

// An unset variable gives nullopt and an empty one gives "", so a restore can unset rather than
// set empty.
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// nullopt unsets the variable; the third setenv argument 1 overwrites an existing value.
void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
  // mkdtemp fills the trailing XXXXXX in place and creates the folder with mode 0700, which is why
  // pattern becomes the path.
  std::string pattern = (parent / "velmora-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without write permission behind; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked folders are skipped so that permissions outside path_ are not changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

UserFolders::UserFolders(const fs::path& root) : root_(root) {
  for (const fs::path& p : {local_app_data(), config_home(), data_home(), home()}) {
    fs::create_directories(p);
  }
}

std::vector<std::pair<std::string, std::string>> UserFolders::env() const {
  return {
      {"LOCALAPPDATA", local_app_data().string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"HOME", home().string()},
  };
}

std::vector<std::string> UserFolders::unset_env() {
  return {"APPDATA", "USERPROFILE"};
}

ScopedUserEnv::ScopedUserEnv(const fs::path& root) : folders_(root) {
  // Each previous value is saved before it is overwritten or removed, with unset ones saved as
  // nullopt.
  for (const auto& [name, value] : folders_.env()) {
    saved_.emplace_back(name, get_env(name));
    put_env(name, value);
  }
  for (const std::string& name : UserFolders::unset_env()) {
    saved_.emplace_back(name, get_env(name));
    put_env(name, std::nullopt);
  }
}

ScopedUserEnv::~ScopedUserEnv() {
  // Restoring in reverse order of saving means a name saved twice ends at its earliest value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put_env(it->first, it->second);
}

ScopedEnvVar::ScopedEnvVar(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), saved_(get_env(name_)) {
  put_env(name_, value);
}

ScopedEnvVar::~ScopedEnvVar() {
  put_env(name_, saved_);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string read_line_when_written(const fs::path& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      const std::string text = read_file(path);
      // Only text up to a line feed counts, so a partly written file is read again every 20 ms
      // until the line ends or a minute passes.
      if (auto eol = text.find('\n'); eol != std::string::npos) return text.substr(0, eol);
    }
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("no whole line was written to " + path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> read_lines(const fs::path& path) {
  const std::string text = read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb" gives "a" and "b"; "a\n" gives only "a"; "\n\n" gives two empty lines; an empty file
  // gives none.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace vm::test
