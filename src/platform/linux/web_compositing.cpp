/*
 * Decides whether the web view composites: environment switches are checked first, then the DRI
 * folder is scanned for a render node this user can read and write; `web_compositing_here` binds
 * that choice to /dev/dri and the process environment.
 */
#include "platform/linux/web_compositing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vm::platform {

namespace fs = std::filesystem;

WebCompositing choose_web_compositing(
    const fs::path& dri_folder, const std::function<std::optional<std::string>(const char*)>& env) {
  // Only presence counts here, so either switch set even to "0" or an empty value leaves WebKit to
  // decide.
  if (env("WEBKIT_DISABLE_COMPOSITING_MODE") || env("WEBKIT_FORCE_COMPOSITING_MODE")) {
    return WebCompositing::WebKitDefault;
  }
  if (auto software = env("LIBGL_ALWAYS_SOFTWARE"); software && *software != "0") {
    return WebCompositing::Off;
  }
  std::error_code ec;
  // A missing or unreadable folder sets `ec` and ends the loop at once, so such a machine gets
  // Off.
  for (fs::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) {
      return WebCompositing::WebKitDefault;
    }
  }
  return WebCompositing::Off;
}

WebCompositing web_compositing_here() {
  return choose_web_compositing("/dev/dri", [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace vm::platform
