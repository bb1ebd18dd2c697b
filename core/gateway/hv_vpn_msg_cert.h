#pragma once
// TLV codecs of the certificate-application messages. No message routes here (their tags fail
// at build); they are kept with the gateway's layout of those bodies.

#include "core/runtime/hv_json.h"

class HVTLVMsgPacket;

class HVVPNMsgCert {
 public:
  // Nine texts: country, province, city, company, department, name, email, password, data.
  static void BuildApply(const HVJSON& request, HVTLVMsgPacket& packet);
  // One text of at most 128 bytes as "license".
  static void ParseApply(HVTLVMsgPacket& packet, HVJSONObject& out);
  // The "license" array as a count and texts; 0 when it is not an array.
  static void BuildState(const HVJSON& request, HVTLVMsgPacket& packet);
  // A count, then per entry a text and a number: "licenses" [{"license", "state"}].
  static void ParseState(HVTLVMsgPacket& packet, HVJSONObject& out);
  // One text: "license".
  static void BuildGetUrl(const HVJSON& request, HVTLVMsgPacket& packet);
  // Two texts: "url_gbk", then "url".
  static void ParseGetUrl(HVTLVMsgPacket& packet, HVJSONObject& out);
};
