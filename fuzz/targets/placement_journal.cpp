// The placement journal ("placement-<slug>.json" in the data folder) as the start-up reads it
// before it finishes an interrupted placement. Only the reading: acting on a journal renames and
// removes folders it names.
#include "../record.hpp"
#include "install/placement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vm::fuzz::read_record<vm::install::PlacementJournal>(vm::fuzz::as_text(data, size));
  return 0;
}
