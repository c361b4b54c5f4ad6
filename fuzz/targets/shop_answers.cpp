// Every answer of the shop's interface the client reads. The first byte chooses the answer type,
// the rest is the body as it would arrive.
#include "../record.hpp"
#include "report/reports.hpp"
#include "session/device_sign_in.hpp"
#include "shop/client/requests.hpp"
#include "shop/library.hpp"
#include "shop/listing.hpp"
#include "shop/product.hpp"
#include "shop/search.hpp"

using vm::fuzz::read_record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = vm::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      read_record<vm::shop::CatalogAnswer>(body);
      break;
    case 1:
      read_record<vm::shop::SearchResponse>(body);
      break;
    case 2:
      read_record<vm::shop::ListingAnswer>(body);
      break;
    case 3:
      read_record<vm::shop::LibraryAnswer>(body);
      break;
    case 4:
      read_record<vm::AuthStart>(body);
      break;
    case 5:
      read_record<vm::AuthPoll>(body);
      break;
    case 6:
      read_record<vm::Account>(body);
      break;
    case 7:
      read_record<vm::report::ReportAck>(body);
      break;
    default: {
      // An error answer: its body read for the message shown to the user.
      vm::shop::Exchange answer;
      answer.head = vm::shop::AnswerHead{};
      answer.head->status = 400;
      answer.body = std::string(body);
      (void)vm::shop::read_api_error(answer);
      (void)vm::shop::error_body_message(answer);
      break;
    }
  }
  return 0;
}
