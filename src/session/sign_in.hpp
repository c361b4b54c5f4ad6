#pragma once
// The device-code sign-in under way; held in memory only, never written to disk.
#include <cstdint>
#include <string>

#include "base/json_read.hpp"

namespace vm {

struct PendingSignIn {
  std::string device_code{};  // identifies this sign-in to the shop; never shown
  std::string user_code{};    // the short code the user compares on the shop's page
  std::string verify_url{};   // the approval address as it was opened
  std::int64_t expires_at = 0;
  std::uint64_t interval = 0;  // seconds the shop asks the caller to wait between polls

  bool operator==(const PendingSignIn&) const = default;
};

// The public form: {user_code, verify_url, expires_at}. The device code is left out.
json::Json serialize_pending_sign_in(const PendingSignIn& pending);

}  // namespace vm
