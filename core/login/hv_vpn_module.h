#pragma once
// The JSON codec of the gateway's portal, authentication, code, QR-code, password, single-sign-on,
// application-list, agent and logout messages, plus the TLV entry points of the tunnel handshake.
// The message context makes one module on its stack around the connection context for one build
// or one parse and drops it afterwards; the module keeps no state between calls.
//
// Core thread only. Builders read the request in the client's vocabulary and add the gateway's
// keys to the object; parsers turn a reply body into the client's "data" object and never fail.

#include <cstdint>
#include <string>

#include "core/runtime/hv_json.h"

struct HV_TAP_CTX;
class HVTLVMsgPacket;

class HVVPNModule {
 public:
  explicit HVVPNModule(HV_TAP_CTX* ctx) : context(ctx) {}
  ~HVVPNModule() {}

  // Request dispatch by message tag: 0, or a code that stops the request.
  int BuildRequest(uint32_t msgid, const HVJSON& request, HVJSONObject& out);
  // Reply dispatch by message tag: writes out["data"] (empty when no parser fills it).
  void ParseResponse(uint32_t msgid, const HVJSON& body, HVJSONObject& out);

  // The gateway's password policy (JSON text) as the client's ten decimal-text keys.
  static void ParsePasswordPolicy(HVJSONObject& out, const std::string& text);
  // One authentication-server record in client keys; ctx only names the log line.
  static void ParseAuthServer(const HVJSON& record, HVJSONObject& out, HV_TAP_CTX* ctx);
  // Appends one {"host", "port", "load"} per element of reply["ha_line"].
  static void ParseLoadLines(const HVJSON& reply, HVJSONArray& out);
  // Hardware address ("%02X-...") of the interface carrying ctx's gateway connection, or "".
  static std::string GetActivedHwaddr(HV_TAP_CTX* ctx);

  // Direct entry points of the authentication and user-data codecs (no caller in the system).
  int BuildSACAuth(bool is_main, const HVJSON& request, HVJSONObject& out);
  void ParseSACAuth(const HVJSON& reply, HVJSONObject& data);
  int BuildUserData(const HVJSON& request, HVJSONObject& out);
  void ParseUserData(const HVJSON& reply, HVJSONObject& data);

  // Request builders (request, object added to) -> 0 or a failure code.
  int OnReqSACGetPortal(const HVJSON& request, HVJSONObject& out);
  int OnReqSACBindHost(const HVJSON& request, HVJSONObject& out);
  int OnReqSACLogout(const HVJSON& request, HVJSONObject& out);
  int OnReqSACPasswordSet(const HVJSON& request, HVJSONObject& out);
  int OnReqSACCodeSend(const HVJSON& request, HVJSONObject& out);
  int OnReqSACAppList(const HVJSON& request, HVJSONObject& out);
  int OnReqAgentLogin(const HVJSON& request, HVJSONObject& out);
  int OnReqSACQRCodeGet(const HVJSON& request, HVJSONObject& out);
  int OnReqSACQRCodeCheck(const HVJSON& request, HVJSONObject& out);
  int OnReqSmailSession(const HVJSON& request, HVJSONObject& out);
  int OnReqSACWebSSOUrl(const HVJSON& request, HVJSONObject& out);
  int OnReqSACAccountUnlook(const HVJSON& request, HVJSONObject& out);
  int OnReqSACSingleLogin(const HVJSON& request, HVJSONObject& out);

  // Reply parsers (reply body, fresh object that becomes "data").
  void OnRspSACGetPortal(const HVJSON& body, HVJSONObject& out);
  void OnRspSACHeartbeat(const HVJSON& body, HVJSONObject& out);
  void OnRspSACAppList(const HVJSON& body, HVJSONObject& out);
  void OnRspAgentLogin(const HVJSON& body, HVJSONObject& out);
  void OnRspSACQRCodeGet(const HVJSON& body, HVJSONObject& out);
  void OnRspSACQRCodeCheck(const HVJSON& body, HVJSONObject& out);
  void OnRspSmailSession(const HVJSON& body, HVJSONObject& out);
  void OnRspSACWebSSOUrl(const HVJSON& body, HVJSONObject& out);
  void OnRspSACSingleLogin(const HVJSON& body, HVJSONObject& out);
  // The logout reply's log line; the dispatch writes the same line itself.
  void OnRspSACLogout(const HVJSON& body, HVJSONObject& out);

  // Tunnel handshake (hv_vpn_module_tunnel.cpp)
  // Writes the body of a TLV request after the header and ticket: 0, or 0x0FFFFFFF for a tag
  // that has no TLV body here.
  int BuildRequestTLV(uint32_t msgid, const HVJSON& request, HVTLVMsgPacket& packet);
  // Reads a TLV reply whose cursor stands after the result word; stores out["data"].
  void ParseResponseTLV(uint32_t msgid, HVTLVMsgPacket& packet, HVJSONObject& out);
  // End of tunnel handshake block

  HV_TAP_CTX* context;  // not owned; may be null
  char scratch[128];    // output of integer-to-text conversions; not initialised
};
