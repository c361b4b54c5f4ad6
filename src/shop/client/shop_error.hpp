#pragma once
// The failure of a shop request, and how a command reports it.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "commands/command_error.hpp"

namespace vm::shop {

class ShopError {
 public:
  // The shop has no answer for this part of its desktop interface yet.
  struct NotLive {
    std::string path;
    bool operator==(const NotLive&) const = default;
  };
  // The shop does not accept this PC's token (status 401).
  struct SignedOut {
    bool operator==(const SignedOut&) const = default;
  };
  // Any other status outside 200 to 299, with the shop's error text or "no details".
  struct Status {
    std::uint16_t code = 0;
    std::string message;
    bool operator==(const Status&) const = default;
  };
  // The request was not sent or no answer head arrived.
  struct Network {
    std::string error;
    bool operator==(const Network&) const = default;
  };
  // A 2xx answer whose body could not be read or parsed.
  struct Decode {
    std::string error;
    bool operator==(const Decode&) const = default;
  };
  using Variant = std::variant<NotLive, SignedOut, Status, Network, Decode>;

  ShopError(NotLive v) : value_(std::move(v)) {}
  ShopError(SignedOut v) : value_(v) {}
  ShopError(Status v) : value_(std::move(v)) {}
  ShopError(Network v) : value_(std::move(v)) {}
  ShopError(Decode v) : value_(std::move(v)) {}

  const Variant& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // The display form, also used in log lines.
  std::string text() const;
  // The command error kind: "not-live", "signed-out", "shop" or "network".
  std::string_view kind() const;

  bool operator==(const ShopError&) const = default;

 private:
  Variant value_;
};

// The kind follows the variant; the message is the variant's text, except that a status 404 or
// 409 carrying the shop's own text (anything but "no details") passes that text on alone.
CommandError shop_error_to_command_error(const ShopError& error);

}  // namespace vm::shop
