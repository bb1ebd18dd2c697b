#pragma once
// A small blocking stand-in for the engine's message tunnel, for tests that run before the
// engine exists: builds the request with HVVPNMsgContext, connects with HVNetSocketSSL to the
// address the build chose (for a context marked for two-way TLS: TCP, the marker byte 0xFE, then
// TLS with the client certificate), sends the upload buffer (or answers a local check itself),
// reads the reply frame and parses it into the envelope with a fresh context.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/gateway/hv_gateway_test_util.h"

struct HVDriverReply {
  bool sent = false;           // false: the build failed or the connect did not succeed
  int code = 0;                // the build's failure code, or the parsed reply's result
  std::string envelope;        // what the engine's client would receive
  std::vector<uint8_t> frame;  // the reply frame that was parsed
};

// Sends one message on t; t's tag is set from name unless name is null (then t's tag is used).
HVDriverReply hv_gateway_driver_send(HVTestTapCtx& t, const char* name, const std::string& json);
