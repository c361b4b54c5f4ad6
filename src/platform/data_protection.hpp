#pragma once
// Protection of small secrets for the current user, as the system's user-scoped data protection
// offers it: a blob made here opens only for the same user, and only with the same optional
// entropy it was made with.
//
// On Linux the user's key is 32 random bytes kept in a file of mode 0600 inside a folder of mode
// 0700 below the XDG configuration folder, outside the program's data folder, so that a copy of
// the data folder alone opens nothing. The key is made once, on first use, and never derived from
// the entropy or from any fixed text. A blob is AES-256-GCM: a version byte, the 12-byte nonce,
// the ciphertext and the 16-byte tag; the version byte and the entropy are its associated data.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vm::platform {

class DataProtection {
 public:
  // A protector whose key lives in `key_folder` (made on first use; tests pass a folder of their
  // own).
  explicit DataProtection(std::filesystem::path key_folder);

  // The user's own protector: the key folder below the XDG configuration folder, as the
  // environment names it now.
  static DataProtection for_current_user();
  // "$XDG_CONFIG_HOME/velmora-protect" (or "~/.config/velmora-protect").
  static std::filesystem::path default_key_folder();

  const std::filesystem::path& key_folder() const { return key_folder_; }
  // The key file inside the key folder.
  std::filesystem::path key_file() const;

  // Seals `plain` under the user's key, binding `entropy`; makes the key when there is none yet.
  std::expected<std::string, std::string> protect(std::string_view plain,
                                                  std::string_view entropy) const;

  // Opens a blob made by `protect` with the same key and entropy. A blob made with another key or
  // other entropy, a damaged or cut blob, and a missing key all fail with a text saying so.
  std::expected<std::string, std::string> unprotect(std::string_view blob,
                                                    std::string_view entropy) const;

 private:
  std::filesystem::path key_folder_;
};

}  // namespace vm::platform
