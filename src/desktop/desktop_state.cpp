#include "desktop/desktop_state.hpp"

#include <fmt/format.h>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/shortcut.hpp"
#include "lib/app.hpp"
#include "platform/shell_links.hpp"

namespace vm::desktop {
namespace {

using platform::Hive;
using platform::RegistryErrc;

// True when nothing but white space is left (the text is valid UTF-8: it comes from as_text).
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8_at(text, i);
    if (!cp) return false;
    if (!is_white_space(cp->value)) return false;
    i += cp->length;
  }
  return true;
}

}  // namespace

json::Json to_json(const DesktopState& state) {
  json::Json out = json::Json::object();
  out["start_with_windows"] = state.start_with_windows;
  out["startup_blocked"] = state.startup_blocked;
  out["startup_allowed"] = state.startup_allowed;
  out["close_to_tray"] = state.close_to_tray;
  out["desktop_shortcut"] = state.desktop_shortcut;
  out["shortcut_allowed"] = state.shortcut_allowed;
  return out;
}

StartupEntry read_startup_entry(const platform::Registry& registry) {
  StartupEntry entry;
  if (auto value = registry.read_value(Hive::CurrentUser, kRunKey, kProductName); value) {
    if (auto text = value->as_text(); text && !is_blank(*text)) {
      entry.entry_set = true;
      entry.command = std::move(*text);
    }
  }
  if (auto approved = registry.read_value(Hive::CurrentUser, kStartupApprovedKey, kProductName);
      approved && !approved->data().empty()) {
    entry.approval = approved->data().front();
  }
  return entry;
}

std::string run_value_data(const std::filesystem::path& program) {
  return fmt::format("\"{}\" {}", program.string(), kAutostartArgument);
}

bool autostart_agrees(std::string_view command,
                      const std::optional<platform::AutostartEntry>& entry) {
  return entry && entry->command.size() == 2 && entry->command[1] == kAutostartArgument &&
         command == run_value_data(entry->command[0]);
}

DesktopState read_desktop_state(App& app) {
  DesktopState state;
  const StartupEntry entry = read_startup_entry(app.registry());
  const auto autostart = platform::read_autostart_entry(kProductName);
  const bool set = entry.entry_set && autostart_agrees(entry.command, autostart);
  const bool blocked = (entry.approval & 1U) != 0 || (autostart && autostart->disabled);
  state.start_with_windows = set && !blocked;
  state.startup_blocked = set && blocked;
  state.startup_allowed = true;
  state.close_to_tray = app.state().tray_on.load();
  if (auto shortcut = desktop_shortcut_path(); shortcut) {
    std::error_code ec;
    state.desktop_shortcut =
        std::filesystem::exists(std::filesystem::symlink_status(*shortcut, ec));
  }
  state.shortcut_allowed = true;
  return state;
}

std::expected<void, CommandError> set_start_with_windows(App& app, bool on) {
  platform::Registry& registry = app.registry();
  if (on) {
    auto program = platform::program_file();
    if (program && !is_valid_utf8(program->string())) {
      program = std::unexpected("its path is not valid UTF-8");
    }
    if (!program) {
      return std::unexpected(command_error(
          "io", fmt::format("could not find the Manager's own exe: {}", program.error())));
    }
    if (auto created = registry.create_key(Hive::CurrentUser, kRunKey); !created) {
      return std::unexpected(command_error(
          "io", fmt::format("could not open the Run key: {}", created.error().message)));
    }
    // The desktop starts the autostart entry; the Run value is what the program reads back. The
    // entry goes first, so that a failure leaves the Run value as it was.
    if (auto entry = platform::write_autostart_entry(kProductName, *program,
                                                     {std::string(kAutostartArgument)});
        !entry) {
      return std::unexpected(
          command_error("io", fmt::format("could not write the Run value: {}", entry.error())));
    }
    const auto data = platform::RegistryValue::string(run_value_data(*program));
    if (auto written = registry.write_value(Hive::CurrentUser, kRunKey, kProductName, data);
        !written) {
      // Nothing may start at login that the switch does not show.
      if (auto removed = platform::remove_autostart_entry(kProductName); !removed) {
        log::warn(log::kDesktop, "{}", removed.error());
      }
      return std::unexpected(command_error(
          "io", fmt::format("could not write the Run value: {}", written.error().message)));
    }
  } else {
    // The entry first: while it stays, the program still starts at login and the Run value
    // keeps saying so.
    if (auto removed = platform::remove_autostart_entry(kProductName); !removed) {
      return std::unexpected(
          command_error("io", fmt::format("could not remove the Run value: {}", removed.error())));
    }
    // A Run key that cannot be opened holds nothing of ours to remove. Only "not there" counts
    // as removed: any other failure leaves the value in place and is the command's failure.
    if (auto exists = registry.key_exists(Hive::CurrentUser, kRunKey); exists && *exists) {
      if (auto removed = registry.delete_value(Hive::CurrentUser, kRunKey, kProductName);
          !removed && removed.error().code != RegistryErrc::NotFound) {
        return std::unexpected(command_error(
            "io", fmt::format("could not remove the Run value: {}", removed.error().message)));
      }
    }
  }
  // Windows' record of the user's choice goes either way; whatever stops that is ignored.
  (void)registry.delete_value(Hive::CurrentUser, kStartupApprovedKey, kProductName);
  log::info(log::kDesktop, "start with Windows {}", on ? "on" : "off");
  return {};
}

}  // namespace vm::desktop
