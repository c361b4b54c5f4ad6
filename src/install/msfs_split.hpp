#pragma once
// The split of the shared MSFS edition "Halvex" into the editions "Halvex2020" and "Halvex2024":
// each edition's split record, the programs that must be closed first, the test that an edition's
// own install is genuine, and the clean-up that retires the shared app once every owned edition
// stands on its own.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "shop/library.hpp"

namespace vm {
class App;
}

namespace vm::install {

// True for "Halvex2020" and "Halvex2024" only.
bool is_msfs_edition(std::string_view app);

// "{data folder}/msfs-split-{app}.json".
std::filesystem::path split_record_path(std::string_view app);

// The record can be read and holds an object with "at" an integer from 1 to 2^63-1 and "from" a
// text.
bool has_split_record(std::string_view app);

// The app is an MSFS edition, "{app}.exe" is a file in the folder and the folder's edition marker
// names this edition.
bool is_edition_install(std::string_view app, const std::filesystem::path& folder);

// Writes {"at": now, "from": shared_folder} for an MSFS edition whose own entry exists and whose
// install verifies (nothing for another app); nothing or the error text.
std::expected<void, std::string> write_split_record(const platform::Registry& registry,
                                                    std::string_view app,
                                                    std::string_view shared_folder);
std::expected<void, std::string> write_split_record(App& app, std::string_view app_name,
                                                    std::string_view shared_folder);

// An MSFS edition while the shared app has an entry, and one of "Halvex", "CorvaneManager",
// "FlightSimulator" and "FlightSimulator2024" runs.
bool split_blockers_running(const platform::Registry& registry,
                            const platform::ProcessTable& processes, std::string_view app);
bool split_blockers_running(App& app, std::string_view app_name);

// The clean-up after the split of the shared edition; nothing or the error text.
std::expected<void, std::string> msfs_split_cleanup(App& app,
                                                    const std::vector<shop::LibraryItem>& items);

}  // namespace vm::install
