#pragma once
// Receiver of gateway replies. The message tunnel offers the whole raw reply frame first; only
// when that is declined does it deliver the parsed reply (or a failure envelope) as JSON.

#include <cstddef>
#include <cstdint>

struct HV_TAP_CTX;

class HVTapMsgHandler {
 public:
  virtual ~HVTapMsgHandler() = default;
  // True: the frame was consumed and nothing else happens.
  virtual bool OnRspMsgRaw(HV_TAP_CTX* ctx, const uint8_t* frame, size_t len) = 0;
  // Called once with the reply's code and the envelope text.
  virtual void OnRspMsgJson(HV_TAP_CTX* ctx, int code, const char* json) = 0;
};
