// The registry emulation's value files, as a fixture script, another program or a damaged disk
// may leave them. The input's first line is the value's file name in the key folder (after the
// "@"), the rest the file's bytes. The key's values are listed and each is read with every
// accessor; a value that reads is written back and must read the same.
#include "platform/linux/registry_store.hpp"

#include <fstream>

#include "../record.hpp"

namespace fs = std::filesystem;
using vm::fuzz::finding;
using vm::platform::Hive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = vm::fuzz::sandbox() / "registry";
  static vm::platform::RegistryStore store(root);
  static const fs::path key_folder = [] {
    if (auto made = store.create_key(Hive::CurrentUser, "Software\\Fuzz"); !made) {
      finding("cannot create the fuzzing key: " + made.error().message);
    }
    if (auto made = store.create_key(Hive::CurrentUser, "Software\\Copy"); !made) {
      finding("cannot create the copy key: " + made.error().message);
    }
    return root / "HKCU" / "Software" / "Fuzz";
  }();

  const std::string_view input = vm::fuzz::as_text(data, size);
  const std::size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string name(input.substr(0, nl));
  const std::string_view content = input.substr(nl + 1);
  // Only what a folder can hold: one file name.
  if (name.size() > 254 || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return 0;
  }

  std::error_code ec;
  for (const auto& e : fs::directory_iterator(key_folder, ec)) fs::remove_all(e.path(), ec);
  {
    std::ofstream out(key_folder / ("@" + name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  auto names = store.value_names(Hive::CurrentUser, "Software\\Fuzz");
  if (!names) return 0;
  for (const std::string& value_name : *names) {
    auto value = store.read_value(Hive::CurrentUser, "Software\\Fuzz", value_name);
    if (!value) {
      if (value.error().message.empty()) finding("a refusal without an error text");
      continue;
    }
    (void)value->as_string();
    (void)value->as_multi_string();
    (void)value->as_text();
    (void)value->as_dword();
    (void)value->as_qword();
    (void)vm::platform::value_type_name(value->type());
    auto written = store.write_value(Hive::CurrentUser, "Software\\Copy", value_name, *value);
    if (!written) continue;  // a name the store would never have written, such as one too long
    auto again = store.read_value(Hive::CurrentUser, "Software\\Copy", value_name);
    if (!again) finding("a value written back does not read: " + again.error().message);
    if (!(*again == *value)) finding("a value written back reads differently");
    (void)store.delete_value(Hive::CurrentUser, "Software\\Copy", value_name);
  }
  return 0;
}
