// fuzz-link: hv_client_broker_gateway
// The raw gateway reply handling on arbitrary bytes: the ticket and dynamic-code outcomes, the
// frame getters in an order the input picks, the reply preparation from a header, and the JSON
// parse with and without the filter. Nothing may read past the bytes; outcomes must agree with
// what they report.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/broker/gateway/hv_broker_request.h"
#include "client/broker/gateway/hv_net_msg.h"

namespace {

void CheckOutcome(const HVBrokerRequest::Outcome& outcome) {
  const auto& [result, error] = outcome;
  if (!result.has_value() && !error.has_value()) abort();
  if (result.has_value() && !result->is_object()) abort();
  if (error.has_value() && error->domain != HVBrokerRequest::kErrorDomain) abort();
}

// The getters in the order the script's bytes name.
void Walk(const std::vector<uint8_t>& bytes, const uint8_t* script, size_t n) {
  HVNetMsg msg(bytes.data(), bytes.size());
  msg.beginParse();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t before = msg.pos();
    switch (script[i] % 6) {
      case 0:
        msg.getInt32();
        break;
      case 1:
        msg.getInt64();
        break;
      case 2:
        msg.getStr();
        break;
      case 3:
        msg.getData();
        break;
      case 4:
        msg.getTicket();
        break;
      default:
        msg.alignPut(script[i] >> 3, false);
        break;
    }
    if (msg.pos() < before || msg.pos() > msg.capacity()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  CheckOutcome(HVBrokerRequest::ticketOutcomeOfReply(bytes));
  CheckOutcome(HVBrokerRequest::dyCodeOutcomeOfReply(bytes));

  const size_t script = size < 16 ? size : 16;
  Walk(bytes, data, script);

  if (size >= 8) {
    HVNetMsg msg(1 + data[0] % 64);
    uint8_t* body = msg.resetWithHead(data);
    if (body != nullptr) {
      const uint64_t len = (uint64_t{data[4]} << 24) | (data[5] << 16) | (data[6] << 8) | data[7];
      if (len < 4 || msg.capacity() < len + 4 || msg.data().size() < msg.capacity()) abort();
      // The body's place holds its L - 4 bytes.
      if (len > 4) msg.mutableBytes()[8 + len - 5] = 1;
    }
  }

  const std::string text(data, data + size);
  for (bool filter : {false, true}) {
    const auto json = HVBrokerRequest::parserJsonStringFilterNoVisibleChar(text, filter);
    if (json.has_value() && !json->is_object()) abort();
  }
  return 0;
}
