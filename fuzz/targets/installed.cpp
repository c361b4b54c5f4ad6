// "installed.json", the record of installed products, as the registry reads it.
#include "../record.hpp"
#include "install/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto products = vm::install::parse_installed(vm::fuzz::as_text(data, size));
  if (!products && products.error().empty()) vm::fuzz::finding("a refusal without an error text");
  return 0;
}
