#include "install/run.hpp"

#include <system_error>

namespace vm::install {

std::expected<InstalledProduct, std::string> run_setup_install(const InstallContext&,
                                                               const shop::LibraryItem&,
                                                               const shop::DownloadRef&,
                                                               const DownloadedFile& file,
                                                               const std::string&, std::uint64_t) {
  std::error_code ec;
  std::filesystem::remove(file.path, ec);
  return std::unexpected(
      "this Manager cannot run setup programs yet; download it from your library on the shop");
}

}  // namespace vm::install
