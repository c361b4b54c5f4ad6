#pragma once
// What the tests of setup programs and uninstalls share: an application inside the test process
// with its own folders (data folder, registry emulation, temporary folder), a window shell that
// keeps the progress events, an opener that keeps what it was asked to open, a process list the
// test sets, and small helpers for script fixtures.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "install/arp.hpp"
#include "install/run.hpp"
#include "lib/app.hpp"
#include "platform/linux/registry_store.hpp"
#include "shop/client/http_client.hpp"
#include "support/event_shell.hpp"
#include "support/temp_dir.hpp"

namespace vm::install::test_support {

namespace fs = std::filesystem;
using json::Json;

// The stages of the "install-progress" events, in order.
inline std::vector<std::string> progress_stages(const vm::test::EventShell& shell) {
  std::vector<std::string> out;
  for (const Json& e : shell.payloads("install-progress")) out.push_back(e["stage"]);
  return out;
}

class RecordingOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    if (fail) return std::unexpected(std::string("no handler for that address"));
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  bool fail = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class TestProcesses final : public platform::ProcessTable {
 public:
  std::expected<std::vector<platform::RunningProcess>, std::string> running_processes()
      const override {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void set(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    list_.clear();
    int pid = 100;
    for (auto& n : names) list_.push_back({pid++, std::move(n)});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::RunningProcess> list_;
};

// An executable script.
inline void write_script(const fs::path& path, const std::string& body) {
  vm::test::write_file(path, body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// The arguments a fixture wrote, each followed by a NUL byte.
inline std::vector<std::string> read_args(const fs::path& file) {
  const std::string text = vm::test::read_file(file);
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return out;
}

inline fs::path source_dir() {
  return fs::path(VELMORA_SOURCE_DIR);
}
inline fs::path setup_fixture() {
  return source_dir() / "tools/fake_shop/fixtures/downloads/kestrel-bay-setup-2.0.1.exe";
}
inline fs::path reg_write_script() {
  return source_dir() / "tools/fixtures/reg-write.sh";
}

inline constexpr const char* kKestrelKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrelBayAirports_is1";
inline constexpr const char* kStrangerKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OtherVendorTool";

// One application with folders of its own. The temporary folder (TMPDIR) and the fixture's
// record folder are inside the test's folder too.
class SetupApp {
 public:
  SetupApp()
      : tmpdir_var_("TMPDIR", (tmp.path() / "tmp").string()),
        fixture_var_("VELMORA_FIXTURE_DIR", (tmp.path() / "fixture").string()),
        reg_var_("VELMORA_REG_WRITE", reg_write_script().string()) {
    fs::create_directories(tmp.path() / "tmp");
    log::sink().open(env.folders().log_file());
    state = std::make_unique<AppState>();
    auto client = shop::HttpClient::create(shop::download_client_settings({}));
    if (client) download_client = std::move(*client);
    app = std::make_unique<App>(
        *state, runtime,
        Platform{
            .shell = &shell, .opener = &opener, .registry = &registry, .processes = &processes});
  }
  ~SetupApp() {
    runtime.stop();  // tasks still running (a usage report, a keeper pass) end before the state
    log::sink().close();
  }

  const vm::test::UserFolders& folders() const { return env.folders(); }
  fs::path fixture_dir() const { return tmp.path() / "fixture"; }
  fs::path downloads() const { return folders().data_dir() / "downloads"; }
  fs::path programs() const { return folders().local_app_data() / "Programs"; }
  std::string log_text() const {
    return fs::exists(folders().log_file()) ? vm::test::read_file(folders().log_file()) : "";
  }
  bool key_exists(const std::string& key_text) const {
    return uninstall_key_exists(registry, key_text);
  }

  vm::test::TempDir tmp;
  vm::test::ScopedUserEnv env{tmp.path() / "user"};

 private:
  vm::test::ScopedEnvVar tmpdir_var_;
  vm::test::ScopedEnvVar fixture_var_;
  vm::test::ScopedEnvVar reg_var_;

 public:
  platform::RegistryStore registry{env.folders().config_home() / "velmora-registry"};
  vm::test::EventShell shell;
  RecordingOpener opener;
  TestProcesses processes;
  Runtime runtime{4, 4};
  std::unique_ptr<AppState> state;
  std::unique_ptr<App> app;
  std::unique_ptr<shop::HttpClient> download_client;
};

}  // namespace vm::install::test_support
