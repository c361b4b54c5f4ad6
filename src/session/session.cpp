/*
 * Persists the signed-in Session to one file in the data folder and reads it back. A Session goes
 * through to_json into compact text, is sealed by platform::DataProtection with kSessionEntropy
 * and written atomically; load_session runs those steps backwards and turns each failure into
 * none. filter_avatar_url decides which picture addresses a Session may keep.
 */
#include "session/session.hpp"

#include <unistd.h>

#include "base/config.hpp"
#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace vm {

// token, email and since must be present; name and avatar are read with opt, so an absent field
// becomes none.
Session Session::read(const json::Obj& o) {
  Session s;
  s.token = o.req<std::string>("token");
  s.email = o.req<std::string>("email");
  s.name = o.opt<std::string>("name");
  s.avatar = o.opt<std::string>("avatar");
  s.since = o.req<std::int64_t>("since");
  return s;
}

void to_json(json::Json& j, const Session& s) {
  j = json::Json::object();
  j["token"] = s.token;
  j["email"] = s.email;
  j["name"] = json::or_null(s.name);
  j["avatar"] = json::or_null(s.avatar);
  j["since"] = s.since;
}

std::string session_plain_text(const Session& session) {
  return json::dump_compact(json::Json(session));
}

std::filesystem::path session_file_path() {
  return data_dir() / "session.bin";
}

std::expected<void, std::string> save_session(const Session& session) {
  return save_session(session, session_file_path(), platform::DataProtection::for_current_user());
}

std::expected<void, std::string> save_session(const Session& session,
                                              const std::filesystem::path& file,
                                              const platform::DataProtection& protection) {
  // The error comes back before any file is touched when sealing fails, leaving the previous file
  // intact.
  auto blob = protection.protect(session_plain_text(session), kSessionEntropy);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // The blob is written to a sibling with ".tmp" appended and then put in place by write_atomic.
  return files::write_atomic(file, *blob, files::TempName::AppendTmp);
}

std::optional<Session> load_session() {
  return load_session(session_file_path(), platform::DataProtection::for_current_user());
}

std::optional<Session> load_session(const std::filesystem::path& file,
                                    const platform::DataProtection& protection) {
  auto blob = files::read_file(file);
  // A missing or unreadable file is the normal signed-out case, so it returns none without a
  // warning.
  if (!blob) return std::nullopt;
  auto plain = protection.unprotect(*blob, kSessionEntropy);
  if (!plain) {
    log::warn(kSessionLogTarget, "session: could not unwrap: {}", plain.error());
    return std::nullopt;
  }
  auto session = json::read_text<Session>(*plain);
  // Text that unseals but does not read as a Session gives none silently.
  if (!session) return std::nullopt;
  return std::move(*session);
}

void delete_session_file() {
  delete_session_file(session_file_path());
}

void delete_session_file(const std::filesystem::path& file) {
  ::unlink(file.c_str());
}

std::optional<std::string> filter_avatar_url(std::string_view shop_origin,
                                             const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  // The trailing "/" means an address whose host merely begins with the origin's text does not
  // pass.
  const std::string shop_prefix = std::string(shop_origin) + "/";
  const std::string avatar_prefix = std::string(kAvatarServiceOrigin) + "/avatar/";
  if (address->starts_with(shop_prefix) || address->starts_with(avatar_prefix)) return address;
  log::warn(log::kCommands, "session: the shop named a picture off its host, ignored");
  return std::nullopt;
}

}  // namespace vm
