/*
 * Answers the core commands: app information, marking first-start setup done, and opening shop
 * pages or the log and data folders through the app's opener. Shop addresses go through
 * shop_page_address, which accepts only a path starting with '/' or a full address at or beneath
 * the shop origin, so open_shop_page passes nothing else to the browser. All four commands run in
 * place, inside the dispatch call.
 */
#include "commands/core.hpp"

#include <fmt/format.h>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "build_config.hpp"
#include "commands/dispatcher.hpp"
#include "lib/app.hpp"
#include "platform/environment.hpp"

namespace vm {

std::string pc_name() {
  // A missing name and a name that is not valid UTF-8 both give the fallback.
  if (auto name = platform::computer_name(); name && is_valid_utf8(*name)) return *name;
  return "this PC";
}

std::expected<std::string, CommandError> shop_page_address(std::string_view origin,
                                                           std::string_view text) {
  // A path starting with '/' is joined to the origin as given: origin "O" with "/p/x" gives
  // "O/p/x".
  if (!text.empty() && text.front() == '/') return std::string(origin) + std::string(text);
  // The character right after the origin must be '/', so an address that only starts with the
  // origin's text, such as the origin followed by ".other", is refused.
  const bool under_origin =
      text.size() > origin.size() && text.starts_with(origin) && text[origin.size()] == '/';
  if (under_origin || text == origin) return std::string(text);
  return std::unexpected(command_error("invalid", "only shop pages open from here"));
}

std::string_view address_for_log(std::string_view address) {
  // find_first_of gives npos when neither character is present, and substr then keeps the whole
  // address; e.g. "/a?b#c" becomes "/a".
  return address.substr(0, address.find_first_of("?#"));
}

std::expected<void, CommandError> open_shop_page(App& app, std::string_view origin,
                                                 std::string_view text) {
  auto address = shop_page_address(origin, text);
  if (!address) return std::unexpected(address.error());
  if (auto opened = app.opener().open(*address); !opened) {
    return std::unexpected(
        command_error("io", fmt::format("could not open the browser: {}", opened.error())));
  }
  log::info(log::kCommands, "opened {}", address_for_log(*address));
  return {};
}

namespace {

CommandResult app_info(App& app, const Args&) {
  json::Json info = json::Json::object();
  info["platform"] = "windows";
  info["version"] = build::kVersion;
  info["shop_url"] = app.state().shop_url;
  info["data_dir"] = display_path(data_dir());
  info["log_file"] = display_path(log_file_path());
  info["pc_name"] = pc_name();
  bool first_run = false;
  // first_run is true only when setup is still pending and current_session holds no value.
  if (setup_pending()) {
    first_run = app.state().current_session.read([](const auto& s) { return !s.has_value(); });
  }
  info["first_run"] = first_run;
  return info;
}

CommandResult setup_done(App&, const Args&) {
  if (auto saved = mark_setup_done(); !saved)
    return std::unexpected(command_error("io", saved.error()));
  log::info(log::kCommands, "first-start setup done");
  // nullptr becomes a JSON null answer, the success value of a command with nothing to return.
  return nullptr;
}

CommandResult open_in_browser(App& app, const Args& args) {
  const std::string path = args.text("path");
  if (auto opened = open_shop_page(app, app.state().shop_url, path); !opened) {
    return std::unexpected(opened.error());
  }
  return nullptr;
}

CommandResult open_folder(App& app, const Args& args) {
  const std::string which = args.text("which");
  std::filesystem::path target;
  if (which == "log") {
    target = log_file_path();
  } else if (which == "data") {
    target = data_dir();
    // The data folder may not exist yet, so it is created before opening; a failure to create it
    // is an io error and nothing is opened.
    if (auto made = files::create_private_dirs(target); !made) {
      return std::unexpected(command_error("io", made.error()));
    }
  } else {
    // Any other value of which is refused as invalid rather than opened.
    return std::unexpected(command_error("invalid", "unknown folder"));
  }
  if (auto opened = app.opener().open(target.string()); !opened) {
    return std::unexpected(command_error(
        "io", fmt::format("could not open {}: {}", display_path(target), opened.error())));
  }
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> core_commands() {
  return {
      {"app_info", RunMode::InPlace, app_info},
      {"setup_done", RunMode::InPlace, setup_done},
      {"open_in_browser", RunMode::InPlace, open_in_browser},
      {"open_folder", RunMode::InPlace, open_folder},
  };
}

}  // namespace vm
