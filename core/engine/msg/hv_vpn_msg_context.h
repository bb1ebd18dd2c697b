#pragma once
// The gateway message context: made on the stack for one step of one request on one connection
// context. The build step turns a tag and JSON parameters into the request frame (left in the
// connection context's upload buffer) and chooses the gateway address, time-outs and TLS flags;
// a fresh context turns the reply frame into the reply envelope
// {errcode, errmsg, data, vpn_host, vpn_port, vpn_sni, vpn_ip}.
//
// Runs on the caller's thread (the core thread for the engine's handlers); keeps no state
// between calls and takes no lock of its own.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/hv_json.h"

struct HV_TAP_CTX;
class HVTLVMsgPacket;

class HVVPNMsgContext {
 public:
  // --- Message table and classifications.
  // Tag of the first row whose name agrees with the first len characters of name; 0 if none.
  static uint32_t GetMsgID(const char* name, size_t len);
  static bool IsLocalMsg(uint32_t tag);
  static bool IsJsonMsg(uint32_t tag);
  // Whether a failed "sac_auth"/"sac_auth_sub" reply still carries a body to read.
  static bool KeepsReplyBody(uint32_t tag, uint32_t result);
  // {"errcode": code[, "errmsg": catalogue text]} for a failure met outside a reply.
  static std::string MakeErrorReply(HV_TAP_CTX* ctx, int errcode);

  explicit HVVPNMsgContext(HV_TAP_CTX* ctx);

  // Sets "errcode" and, for a non-zero code, "errmsg" (the catalogue's text when errmsg is
  // null). Never changes result.
  void SetError(int errcode, const char* errmsg);
  // 0, or the failure code (also kept in result) with the object saying why.
  int BuildRequest(const char* json_text);
  // The reply envelope of a whole reply frame; result holds the reply's code.
  std::string ParseResponse(const uint8_t* frame, size_t len);
  // Copies the members of value["data"] into the object; returns 0.
  int MergeData(const HVJSON& value);
  // object["data"] = an object of value's members.
  void SetData(const HVJSON& value);
  // The object as text.
  std::string Dump() const;

  HV_TAP_CTX* ctx;       // not owned; may be null
  std::string vpn_host;  // gateway chosen for the request
  uint16_t vpn_port = 0;
  std::string vpn_sni;
  int32_t result = 0;
  char scratch[128] = {};
  bool json_body = false;
  HVJSONObject object;  // the request's fields, later the reply envelope

 private:
  int BuildFingerprintCheck(const HVJSON& request);
  int BuildSessionRenew();
  // Whether the body holds the online session's ticket.
  bool CarriesSessionTicket() const;
  int Dispatch(uint32_t tag, const HVJSON& request, HVTLVMsgPacket& packet);
  void ParseBody(uint32_t tag, const uint8_t* frame, size_t len);
};
