/*
 * Renders a ShopError for people and for commands. text and kind each visit the variant with one
 * lambda per alternative, and shop_error_to_command_error combines the two into a CommandError.
 */
#include "shop/client/shop_error.hpp"

#include <fmt/format.h>

namespace vm::shop {
namespace {

// Merges the given lambdas into one visitor whose call operators overload one another, so
// std::visit calls the lambda for the held alternative; an alternative left without a lambda fails
// to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string ShopError::text() const {
  return std::visit(
      Overloaded{
          [](const NotLive& e) { return fmt::format("the shop does not answer {} yet", e.path); },
          [](const SignedOut&) { return std::string("this PC is signed out"); },
          [](const Status& e) {
            return fmt::format("the shop answered {}: {}", e.code, e.message);
          },
          [](const Network& e) { return fmt::format("could not reach the shop: {}", e.error); },
          [](const Decode& e) {
            return fmt::format("the shop's answer could not be read: {}", e.error);
          },
      },
      value_);
}

// Status and Decode both give "shop", so the kind alone does not tell a refused status from an
// unreadable body.
std::string_view ShopError::kind() const {
  return std::visit(Overloaded{
                        [](const NotLive&) { return std::string_view("not-live"); },
                        [](const SignedOut&) { return std::string_view("signed-out"); },
                        [](const Status&) { return std::string_view("shop"); },
                        [](const Network&) { return std::string_view("network"); },
                        [](const Decode&) { return std::string_view("shop"); },
                    },
                    value_);
}

CommandError shop_error_to_command_error(const ShopError& error) {
  if (const auto* status = error.get_if<ShopError::Status>()) {
    // When the message is the "no details" placeholder, the full text such as "the shop answered
    // 404: no details" is used instead of the bare placeholder.
    if ((status->code == 404 || status->code == 409) && status->message != "no details") {
      return command_error(error.kind(), status->message);
    }
  }
  return command_error(error.kind(), error.text());
}

}  // namespace vm::shop
