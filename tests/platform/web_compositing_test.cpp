// The web view composites through OpenGL only where a GPU render node is usable; without one,
// compositing would run on the processor, so the page is painted plainly.
#include "platform/linux/web_compositing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* what;
  std::vector<std::string> nodes;  // files in the device folder
  std::map<std::string, std::string> env;
  WebCompositing expected;
};

TEST(WebCompositingTest, FollowsRenderNodesAndTheUsersSwitches) {
  const std::vector<Case> cases = {
      {"a render node", {"card0", "renderD128"}, {}, WebCompositing::WebKitDefault},
      {"only a display node", {"card0"}, {}, WebCompositing::Off},
      {"no device folder", {}, {}, WebCompositing::Off},
      {"software OpenGL asked for",
       {"renderD128"},
       {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
       WebCompositing::Off},
      {"software OpenGL switched off",
       {"renderD128"},
       {{"LIBGL_ALWAYS_SOFTWARE", "0"}},
       WebCompositing::WebKitDefault},
      {"WebKit told to composite",
       {},
       {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}},
       WebCompositing::WebKitDefault},
      {"WebKit told not to",
       {"renderD128"},
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       WebCompositing::WebKitDefault},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    const fs::path dri = tmp.path() / "dri";
    if (!c.nodes.empty()) fs::create_directories(dri);
    for (const std::string& node : c.nodes) std::ofstream(dri / node) << "";
    const auto env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(choose_web_compositing(dri, env), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vm::platform
