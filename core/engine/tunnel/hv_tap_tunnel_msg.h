#pragma once
// The message tunnel: one gateway request and its reply per context. A request arrives from a
// local client as a "PMSG" frame on the core port (4-byte big-endian length, then the message
// name, one ',' and the request JSON) or in-process through PerformJsonRequest. The gateway
// codec builds the request frame and picks the gateway; the tunnel connects over TLS, sends it,
// collects the whole reply frame and hands the codec's reply JSON back: to the local client as
// a length-prefixed frame, or to the request's HVTapMsgHandler.
//
// A context with a handler hears exactly one reply: the gateway's, an error of the tunnel, or,
// when the context is dropped first (time-out, early close, dock closed), a synthesised
// 0x0FFFFFFF reply delivered inside the drop. Core thread only.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/tunnel/hv_tap_msg_handler.h"

// Longest "PMSG" request body (name, ',' and JSON); a longer one is answered "Error format".
constexpr uint32_t HV_TAP_PMSG_BODY_MAX = 0x400000;

class HVTapTunnelMsg : public HVTapTunnelBase {
 public:
  HVTapTunnelMsg();

  // Starts the gateway request `msgid` with its JSON on ctx (a new in-process context when
  // null); the reply goes to handler, or to the context's local side without one. Null when
  // no context could be had (the dock is closing): the handler then hears nothing.
  HV_TAP_CTX* PerformJsonRequest(const char* msgid, const char* json, HVTapMsgHandler* handler,
                                 HV_TAP_CTX* ctx);

  // Sends a frame the caller built (its tag and bytes) to the session's gateway; the reply goes
  // to handler. Null when no context could be had.
  HV_TAP_CTX* PerformRawRequest(uint32_t tag, const void* frame, size_t len,
                                HVTapMsgHandler* handler);

  // The "PMSG" reader: waits (10 s) for the whole frame, then performs it; one request per
  // connection, bytes after it are discarded.
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // Collects the reply frame (stage 6).
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // Connected: sends the request (or answers a local message); closed or failed: replies.
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
  // A pin mismatch: answers with that code (the fingerprint check compares instead).
  bool OnTapVpnFailed(HV_TAP_CTX* ctx, int code) override;
  // A context dropped before its handler heard a reply gets the synthesised one now.
  void OnTapDropped(HV_TAP_CTX* ctx, uint8_t mode) override;

  // The tunnel's own error reply {"data": {}, "errcode": "268435455", "errmsg": text}.
  static std::string ErrorReply(const char* errmsg);

 private:
  // A new in-process context of this tunnel; null while the dock is not open.
  HV_TAP_CTX* NewContext(const char* what, HVTapMsgHandler* handler);
  void PerformBody(HV_TAP_CTX* ctx, const char* body, size_t len);
  void BuildAndConnect(HV_TAP_CTX* ctx, const char* json);
  // Delivers the reply to the handler (once) or writes it to the local side.
  void WriteReply(HV_TAP_CTX* ctx, int code, const std::string& json);
  // A whole reply frame (null or short: the synthesised one with 0x0FFFFFFF).
  void HandleFrame(HV_TAP_CTX* ctx, const uint8_t* frame, size_t len);
  void HandleResult(HV_TAP_CTX* ctx, uint32_t result);
  void OnConnected(HV_TAP_CTX* ctx);
  void OnClosed(HV_TAP_CTX* ctx);
  void DropRemote(HV_TAP_CTX* ctx);
};

// Runs one gateway message for a thread other than the core thread and waits for its reply.
// The start is posted to the core thread, which alone creates and connects the context; the
// wait ends with the reply, which every path delivers, and is bounded besides.
class HVTapTunnelMsgDoer : public HVTapMsgHandler {
 public:
  // The reply text goes to out (when given); the result is the reply's code. 0x0FFFFFFF and
  // {"errcode": "268435455", "errmsg": ""} when the dock is not open or this is the core
  // thread, which cannot wait for itself.
  static int Perform(const char* msgid, const char* json, std::string* out);
};
