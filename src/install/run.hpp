#pragma once
// The setup-program run: a verified setup program is started (quietly when the shop supplies
// quiet arguments), waited for, and its Apps-and-features entries recorded.
#include <cstdint>
#include <expected>
#include <string>

#include "install/download.hpp"
#include "install/install_context.hpp"
#include "install/registry.hpp"
#include "shop/library.hpp"

namespace vm::install {

// The product's record or the error text. This build does not run setup programs yet: it deletes
// the verified file and answers that the product cannot be installed from here.
std::expected<InstalledProduct, std::string> run_setup_install(
    const InstallContext& ctx, const shop::LibraryItem& item, const shop::DownloadRef& download,
    const DownloadedFile& file, const std::string& version, std::uint64_t installed_at);

}  // namespace vm::install
