#pragma once
// The script the shell installs in the page at document start, before the front end's bundle:
// `window.__VELMORA__` with `invoke(cmd, args)` and `listen(event, cb)`.
#include <string_view>

namespace vm::platform::gtk {

// Name of the script-message handler that carries command calls (with a reply).
inline constexpr const char* kChannelHandler = "velmora";
// Reserved call name for the window actions; never a command of the program.
inline constexpr std::string_view kWindowCall = "__window";

// Installs the channel. Calls go to the handler as the JSON text {"cmd","args"}; the answer is the
// JSON text {"ok":true,"value":…} or {"ok":false,"error":…}, where the error is a command
// error object or the channel's own plain text.
extern const std::string_view kChannelScript;

// The body of the function that hands one event to the page. It receives `event` (the name) and
// `payload` (the payload's JSON text) as arguments; nothing of either becomes script text.
extern const std::string_view kDeliverEventBody;

}  // namespace vm::platform::gtk
