#pragma once
// Whether the window's web view composites its page through OpenGL. Without a GPU that this
// user may render on (a virtual machine, a remote desktop, a server), Mesa draws OpenGL on the
// processor, and WebKit's compositing then roughly doubles the memory of the page's process and
// keeps the processor busy repainting the store's moving pictures; plain painting is cheaper
// there. Where a render node is usable, WebKit keeps its own default.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vm::platform {

enum class WebCompositing {
  WebKitDefault,  // leave it to WebKit (which also reads its own switches)
  Off,            // paint without compositing
};

// `dri_folder` is where the GPU's device nodes are ("/dev/dri"); `env` reads a variable of the
// environment. WebKit's own switches (WEBKIT_DISABLE_COMPOSITING_MODE,
// WEBKIT_FORCE_COMPOSITING_MODE) win when either is set; Mesa's LIBGL_ALWAYS_SOFTWARE (set and not
// "0") means OpenGL runs on the processor; otherwise compositing stays on when a render node
// ("renderD128", ...) is there and this user may open it for reading and writing.
WebCompositing choose_web_compositing(
    const std::filesystem::path& dri_folder,
    const std::function<std::optional<std::string>(const char*)>& env);

// The same for this machine and process.
WebCompositing web_compositing_here();

}  // namespace vm::platform
