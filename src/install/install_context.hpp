#pragma once
// What the install dispatcher hands to either install pipeline (the shop download or the
// companion app's release feed).
#include <optional>
#include <string>

#include "lib/app_state.hpp"

namespace vm {
class App;
}
namespace vm::shop {
class HttpClient;
}

namespace vm::install {

struct InstallContext {
  App& app;                                 // for events and blocking jobs
  const shop::HttpClient& download_client;  // `download_client` of the state
  std::string shop_url;                     // the shop origin, no trailing "/"
  std::optional<std::string> token;         // the session token; never logged
  CancelFlag cancel;                        // this install's flag, shared with `installs`
};

}  // namespace vm::install
