#pragma once
// Free disk space: the bytes the current user may still write on the volume that holds a folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vm::platform {

class FreeSpace {
 public:
  virtual ~FreeSpace() = default;
  // The folder must exist. The error is the system's description.
  virtual std::expected<std::uint64_t, std::string> available_bytes(
      const std::filesystem::path& folder) const = 0;
};

// statvfs: blocks available to unprivileged users times the fragment size.
class StatvfsFreeSpace final : public FreeSpace {
 public:
  std::expected<std::uint64_t, std::string> available_bytes(
      const std::filesystem::path& folder) const override;
};

FreeSpace& system_free_space();

// A fixed answer for every folder, for tests.
class FixedFreeSpace final : public FreeSpace {
 public:
  explicit FixedFreeSpace(std::expected<std::uint64_t, std::string> answer)
      : answer_(std::move(answer)) {}
  std::expected<std::uint64_t, std::string> available_bytes(
      const std::filesystem::path&) const override {
    return answer_;
  }

 private:
  std::expected<std::uint64_t, std::string> answer_;
};

}  // namespace vm::platform
