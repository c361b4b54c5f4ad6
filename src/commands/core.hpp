#pragma once
// App information, the first-start flag, and opening shop pages and the program's folders.
#include <expected>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"

namespace vm {
class App;

// The PC's name: COMPUTERNAME (the host name on Linux) when it is valid text, else "this PC".
std::string pc_name();

// The address `open_shop_page` would open, or its refusal ("only shop pages open from here").
std::expected<std::string, CommandError> shop_page_address(std::string_view origin,
                                                           std::string_view text);

// Opens a page under the shop origin with the default browser; refuses any other address.
std::expected<void, CommandError> open_shop_page(App& app, std::string_view origin,
                                                 std::string_view text);

// The address with its query and fragment cut off, for the log.
std::string_view address_for_log(std::string_view address);

}  // namespace vm
