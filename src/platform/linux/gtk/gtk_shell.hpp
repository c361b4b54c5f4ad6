#pragma once
// The real window shell: GTK 3 with one WebKitGTK web view. No GTK or WebKit type appears here, so
// the rest of the program stays free of them.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/window_shell.hpp"

namespace vm::platform::gtk {

// Called first in main, while the process has one thread: without a GPU this user may render on,
// the web view paints its page without OpenGL compositing (which would run on the processor,
// and costs the page's process about twice the memory and the window's start some 100 ms).
void prepare_process();

// Initialises GTK and builds the hidden window "main" with its web view from the configuration.
// Must be called on the thread that will run the main loop. Fails when no display can be opened.
std::expected<std::unique_ptr<DesktopShell>, std::string> make_shell(const GeneratedContext& ctx);

#ifdef VELMORA_WINDOW_PROBE
// Test builds only: `script` runs at the end of every load of the page (top frame), and whatever
// the page posts to `window.webkit.messageHandlers.probe` reaches `sink` as text.
struct Probe {
  std::string script;
  std::function<void(std::string)> sink;
};
std::expected<std::unique_ptr<DesktopShell>, std::string> make_probe_shell(
    const GeneratedContext& ctx, Probe probe);
#endif

}  // namespace vm::platform::gtk
