#pragma once
// The account signed in on this PC.
#include <cstdint>
#include <optional>
#include <string>

namespace vm {

struct Session {
  std::string token;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  std::int64_t since = 0;

  bool operator==(const Session&) const = default;
};

// The session kept in "session.bin", or none.
std::optional<Session> load_session();

}  // namespace vm
