#pragma once
// The account signed in on this PC and its protected file "session.bin".
//
// The file holds exactly the blob of the user-scoped data protection over the session's compact
// JSON text (keys token, email, name, avatar, since; name and avatar null when absent), sealed
// with the fixed optional entropy below. It is written to "session.bin.tmp" and renamed over
// "session.bin"; a failed save leaves the previous file as it was.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "platform/data_protection.hpp"

namespace vm {

struct Session {
  std::string token;
  std::string email;
  std::optional<std::string> name;    // as the shop sent it, untrimmed
  std::optional<std::string> avatar;  // only an address that passed `filter_avatar_url`
  std::int64_t since = 0;             // Unix seconds of the sign-in

  // The file's plain text: token, email and since required; name and avatar absent or null.
  static Session read(const json::Obj& o);
  bool operator==(const Session&) const = default;
};

// {token, email, name, avatar, since}, none as null.
void to_json(json::Json& j, const Session& s);

// The compact JSON text that is protected into "session.bin".
std::string session_plain_text(const Session& session);

// The optional entropy "session.bin" is protected with. A constant of the file's format (every
// copy of the program uses it to open the file), not a secret: the user's key is the secret.
inline constexpr std::string_view kSessionEntropy = "zereva-desk-client:vault:keyed-z4";

// Where the session-file line of a failed load is logged.
inline constexpr std::string_view kSessionLogTarget = "velmora_manager_lib::session";

// "session.bin" in the data folder.
std::filesystem::path session_file_path();

// Writes "session.bin": protect, create the folder, write "session.bin.tmp" (mode 0600), rename.
// The error is the bare text of the failing step. `current_session` is not touched.
std::expected<void, std::string> save_session(const Session& session);
std::expected<void, std::string> save_session(const Session& session,
                                              const std::filesystem::path& file,
                                              const platform::DataProtection& protection);

// The session kept in "session.bin", or none. Never fails: a missing or unreadable file and an
// unreadable plain text give none silently; a blob that does not open gives none and the warning
// "session: could not unwrap: {}". The file is never deleted or rewritten here.
std::optional<Session> load_session();
std::optional<Session> load_session(const std::filesystem::path& file,
                                    const platform::DataProtection& protection);

// Removes "session.bin"; every error (a missing file too) is ignored. The temporary sibling is
// left alone.
void delete_session_file();
void delete_session_file(const std::filesystem::path& file);

// The picture address a session may keep: one under the shop origin ("{origin}/...") or under the
// avatar service's "/avatar/" path; anything else is dropped with a warning. Byte-exact,
// case-sensitive prefix tests.
std::optional<std::string> filter_avatar_url(std::string_view shop_origin,
                                             const std::optional<std::string>& address);

}  // namespace vm
