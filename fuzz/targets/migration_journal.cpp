// The migration record ("migration-journal.json" in the data folder) as the start-up reads it.
#include "../record.hpp"
#include "migration/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto journal = vm::parse_journal(vm::fuzz::as_text(data, size));
  if (!journal && journal.error().empty()) vm::fuzz::finding("a refusal without an error text");
  return 0;
}
