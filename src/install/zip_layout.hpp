#pragma once
// Where the entries of a zip lie in its file.
//
// A reader takes each entry from the offset its central-directory record gives and trusts the
// sizes there; nothing makes two records point at different bytes. Many records over one small
// deflate stream unpack a few kilobytes into any size, and a local header may carry another name
// than the directory shows. This check reads the directory and every local header itself, before
// anything is written.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct zip;  // libzip's archive handle

namespace vm::install {

// Checks the entries of `archive`, opened from the file `fd` (read here with pread, so the
// reader's own position is kept): taken in the order of their local headers in the file, each
// local header carries the directory's name for the entry, and each entry's header and data end
// before the next entry's local header, the last one's before the central directory. A data
// descriptor may follow the data in the gap. The directory read here must agree with libzip's
// entry by entry (name and sizes). Answers the reader's text for "could not read the archive: {}".
// When `spans` is given, it receives where each entry's stored bytes lie, by entry index.
struct ZipEntrySpan {
  std::uint64_t offset = 0;      // the first byte after the local header
  std::uint64_t compressed = 0;  // the stored (compressed) size
};
std::expected<void, std::string> check_zip_layout(int fd, zip* archive,
                                                  std::vector<ZipEntrySpan>* spans = nullptr);

}  // namespace vm::install
