// "settings.json" as the program reads it: an unreadable text gives all-absent settings, and
// settings that were read are written back in a form that reads the same.
#include "base/settings.hpp"

#include "../record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vm::Settings read = vm::parse_settings(vm::fuzz::as_text(data, size));
  const std::string written = vm::settings_text(read);
  const vm::Settings again = vm::parse_settings(written);
  if (vm::settings_text(again) != written) vm::fuzz::finding("settings changed when written back");
  return 0;
}
