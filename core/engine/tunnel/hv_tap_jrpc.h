#pragma once
// The JSON-RPC link: one JSON-RPC 2.0 request per "JRPC" connection (4-byte big-endian length,
// then the request text), run through the command interpreter on the core thread and answered
// in the same framing; the connection ends 10 s after the answer. Core thread.

#include <cstddef>
#include <string>

#include "core/engine/ctx/hv_tap_delegate.h"

class HVTapJRPC : public HVTapTunnelBase {
 public:
  HVTapJRPC();
  // Collects the request (under the 10-s timer the hub armed), answers it, and stops reading:
  // whatever follows the first request is ignored.
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // Nothing raises it: answers with the context's back data, or an error with the code.
  void OnTapBackEvent(HV_TAP_CTX* ctx, int errcode) override;
  // Writes one answer frame and re-arms the 10-s timer. The log names the method, the id, the
  // length and the code, never the text, which can hold tickets and decrypted data.
  void WriteResponse(HV_TAP_CTX* ctx, const char* text, size_t length);
};
