// The strict JSON layer on text from outside: `parse_strict` either refuses the text with an
// error or gives a value whose compact and pretty forms both parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../sandbox.hpp"
#include "base/json_read.hpp"

using vm::fuzz::finding;
namespace json = vm::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    if (parsed.error().empty()) finding("a refusal without an error text");
    return 0;
  }
  (void)json::type_name(*parsed);
  for (const std::string& form : {json::dump_compact(*parsed), json::dump_pretty(*parsed)}) {
    auto again = json::parse_strict(form);
    if (!again) finding("the program's own form of a value does not parse: " + again.error());
    // Texts with invalid UTF-8 are written with replacements, so only valid texts round-trip.
    if (json::dump_compact(*again) != json::dump_compact(*parsed) &&
        form.find("\xEF\xBF\xBD") == std::string::npos) {
      finding("a value changed on its way through the program's own form");
    }
  }
  // The generic readers of the layer on whatever came out.
  (void)json::read_json<json::Json>(*parsed);
  (void)json::read_json<std::map<std::string, json::Json>>(*parsed);
  (void)json::read_json<std::vector<std::optional<std::int32_t>>>(*parsed);
  (void)json::read_json<std::vector<std::string>>(*parsed);
  (void)json::read_json<std::vector<double>>(*parsed);
  (void)json::read_json<std::uint64_t>(*parsed);
  (void)json::read_json<bool>(*parsed);
  return 0;
}
