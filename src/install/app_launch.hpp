#pragma once
// Starting the programs the Manager installed: a companion app from the folder its
// Apps-and-features entry names, a shop product's program from the folders its record's entries
// name; and the look at a shop product's program the window asks before offering to open it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"

namespace vm {
class App;
}

namespace vm::install {

// Starts the program with its own folder as the working folder, from an argument vector, and
// leaves it running (a thread of its own reaps it when it ends). The error is the system's text.
std::expected<void, std::string> start_program(const std::filesystem::path& exe);

// `app_launch`: starts an installed companion app.
std::expected<void, CommandError> app_launch(App& app, std::string_view slug);

struct ProductLook {
  std::string slug;
  std::string app;
  bool running = false;
  std::optional<std::filesystem::path> exe;
};

// The executable of the slug's record (the first entry folder holding "{app}.exe") and whether
// the program runs. Runs on the blocking pool.
struct InstalledExe {
  std::optional<std::filesystem::path> exe;
  bool running = false;
};
InstalledExe installed_app_exe_job(App& app, std::string_view slug, std::string_view app_name);

std::expected<ProductLook, CommandError> product_app_probe(App& app, std::string_view slug);
std::expected<void, CommandError> product_launch(App& app, std::string_view slug);

}  // namespace vm::install
