// Verifying an update's signature from its open file: the bytes are read, so a file shorter than
// the size that was downloaded is an error with its reason, never a fault of the process.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/base64.hpp"
#include "base/unique_fd.hpp"
#include "platform/linux/minisign.hpp"
#include "support/temp_dir.hpp"

namespace vm::test {
namespace {

TEST(MinisignFileTest, AFileShorterThanItsDownloadedSizeIsAReadErrorNotAFault) {
  TempDir tmp;
  const fs::path update = tmp.path() / "update";
  // Several pages, so that a size two pages larger lies wholly past the file's end.
  const std::string bytes(5 * 4096 + 17, 'v');
  write_file(update, bytes);
  const std::string keys = "cd '" + tmp.path().string() +
                           "' && minisign -G -W -p k.pub -s k.key >/dev/null && minisign -S -s "
                           "k.key -m update -t 'version:0.2.42' >/dev/null";
  ASSERT_EQ(std::system(keys.c_str()), 0);
  auto key = platform::minisign::read_public_key(base64_encode(read_file(tmp.path() / "k.pub")));
  ASSERT_TRUE(key) << key.error();
  const std::string signature = base64_encode(read_file(tmp.path() / "update.minisig"));

  UniqueFd fd(::open(update.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const auto whole = platform::minisign::verify_file(*key, signature, fd.get(), bytes.size());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, "version:0.2.42");

  const std::uint64_t downloaded = bytes.size() + 2 * 4096;
  const auto shrunk = platform::minisign::verify_file(*key, signature, fd.get(), downloaded);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error(), "could not read the downloaded update: it ended after " +
                                std::to_string(bytes.size()) + " of " + std::to_string(downloaded) +
                                " bytes");
}

}  // namespace
}  // namespace vm::test
