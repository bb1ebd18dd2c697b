// fuzz-link: hv_client_broker_gateway
// The gateway message client reads the core's reply: a length word and a JSON body. The first
// input byte picks how the rest is split into reads; whatever the split, the reader must end in
// the same state with the same body, never take more than it asked for, and the outcome of a
// whole body must be an object with an "errcode" when it is a failure.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/broker/gateway/hv_pmsg_reply_reader.h"

namespace {

HVPmsgReplyReader Read(const uint8_t* data, size_t size, size_t step) {
  HVPmsgReplyReader reader;
  size_t at = 0;
  while (at < size && reader.wanted() > 0) {
    const size_t offer = size - at < step ? size - at : step;
    const size_t wanted = reader.wanted();
    const size_t took = reader.put(data + at, offer);
    if (took == 0 || took > offer || took > wanted) abort();
    at += took;
  }
  if (reader.body().size() > HVPmsgReplyReader::kMaxReply) abort();
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 13;
  const HVPmsgReplyReader whole = Read(data + 1, size - 1, size);
  const HVPmsgReplyReader split = Read(data + 1, size - 1, step);
  if (whole.state() != split.state() || whole.body() != split.body()) abort();
  if (whole.state() == HVPmsgReplyReader::State::kDone) {
    const auto [code, reply] = HVPmsgReplyReader::Interpret(whole.body());
    if (!reply.is_object()) abort();
    if (code == HVPmsgReplyReader::kFailure && !reply.contains("errcode")) abort();
  }
  return 0;
}
