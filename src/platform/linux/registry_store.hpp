#pragma once
// The registry kept on disk, one folder per key and one file per value, below
// $XDG_CONFIG_HOME/velmora-registry (~/.config/velmora-registry). docs/registry-emulation.md
// describes the layout, the value file format, the name escaping and the locking; a fixture
// script writes values with tools/fixtures/reg-write.sh.
//
// Every change takes an exclusive flock on "<root>/.lock" (other processes and other threads of
// this one wait for it), and every value is replaced through a temporary sibling that is synced
// and renamed over it, so a reader sees the old or the new value, never part of one. Reads take
// no lock. A deleted key is first renamed out of sight, so it vanishes at once as a whole.
#include <filesystem>

#include "platform/registry.hpp"

namespace vm::platform {

class RegistryStore final : public Registry {
 public:
  // "velmora-registry" in the XDG configuration folder ($XDG_CONFIG_HOME when it holds an
  // absolute path, otherwise ~/.config).
  static std::filesystem::path default_root();

  // The store at default_root(), read when the object is made.
  RegistryStore();
  // The store at an explicit folder. Nothing is created until the first change.
  explicit RegistryStore(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  RegistryResult<RegistryValue> read_value(Hive hive, std::string_view key,
                                           std::string_view name) const override;
  RegistryResult<bool> key_exists(Hive hive, std::string_view key) const override;
  RegistryResult<std::vector<std::string>> subkeys(Hive hive, std::string_view key) const override;
  RegistryResult<std::vector<std::string>> value_names(Hive hive,
                                                       std::string_view key) const override;
  RegistryResult<void> create_key(Hive hive, std::string_view key) override;
  RegistryResult<void> write_value(Hive hive, std::string_view key, std::string_view name,
                                   const RegistryValue& value) override;
  RegistryResult<void> delete_value(Hive hive, std::string_view key,
                                    std::string_view name) override;
  RegistryResult<void> delete_tree(Hive hive, std::string_view key) override;

 private:
  std::filesystem::path root_;
};

}  // namespace vm::platform
