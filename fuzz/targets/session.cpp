// "session.bin" as the program loads it. The first byte chooses what the rest is:
//  - even: the plain text inside the file; it is sealed with the data protection, as a save would,
//    and loaded through the file, so every session text the file could hold is read;
//  - odd: the file's bytes themselves, as a damaged or foreign file would hold them.
// A loaded session saved again must load as the same session.
#include "session/session.hpp"

#include <unistd.h>

#include <fstream>

#include "../record.hpp"
#include "platform/data_protection.hpp"

namespace fs = std::filesystem;
using vm::fuzz::finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = [] {
    const fs::path f = vm::fuzz::sandbox() / "session";
    fs::create_directories(f);
    return f;
  }();
  static const vm::platform::DataProtection protection(folder / "keys");
  static const fs::path file = folder / "session.bin";
  if (size == 0) return 0;
  const std::string_view rest = vm::fuzz::as_text(data + 1, size - 1);

  std::string bytes;
  if ((data[0] & 1u) == 0) {
    auto sealed = protection.protect(rest, vm::kSessionEntropy);
    if (!sealed) finding("cannot seal a session text: " + sealed.error());
    bytes = std::move(*sealed);
  } else {
    bytes = rest;
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto loaded = vm::load_session(file, protection);
  if (!loaded) return 0;
  if (auto saved = vm::save_session(*loaded, file, protection); !saved) {
    finding("cannot save a session that was loaded: " + saved.error());
  }
  const auto again = vm::load_session(file, protection);
  if (!again || !(*again == *loaded)) finding("a saved session loaded differently");
  return 0;
}
