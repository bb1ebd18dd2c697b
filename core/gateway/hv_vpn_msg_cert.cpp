/*
 * TLV codecs of the certificate messages. The Build functions write request members into the
 * packet in wire order, as texts or as a count followed by texts. The Parse functions read reply
 * fields back into JSON members through ReadText.
 */
#include "core/gateway/hv_vpn_msg_cert.h"

#include <string>

#include "core/gateway/hv_vpn_msg_table.h"

namespace {

constexpr size_t kTextMax = 128;

std::string ReadText(HVTLVMsgPacket& packet) {
  // The buffer is zeroed and one byte longer than the limit, so a failed read returns "" and a
  // read cut at 128 bytes still has its terminator.
  char buf[kTextMax + 1] = {};
  packet.GetString(buf, kTextMax);
  return buf;
}

}  // namespace

void HVVPNMsgCert::BuildApply(const HVJSON& request, HVTLVMsgPacket& packet) {
  for (const char* key : {"country", "province", "city", "company", "department", "name", "email",
                          "password", "data"}) {
    packet.PutString(hv_json_get_str(request, key));
  }
}

void HVVPNMsgCert::ParseApply(HVTLVMsgPacket& packet, HVJSONObject& out) {
  out["license"] = ReadText(packet);
}

void HVVPNMsgCert::BuildState(const HVJSON& request, HVTLVMsgPacket& packet) {
  const HVJSON* list = hv_json_find(request, "license");
  if (list == nullptr || !list->is_array()) {
    packet.PutU32(0);
    return;
  }
  packet.PutU32(static_cast<uint32_t>(list->size()));
  for (const HVJSON& item : *list) {
    // A non-string item is sent as its dumped JSON text.
    packet.PutString(item.is_string() ? item.get_ref<const std::string&>() : hv_json_dump(item));
  }
}

void HVVPNMsgCert::ParseState(HVTLVMsgPacket& packet, HVJSONObject& out) {
  HVJSON licenses = HVJSON::array();
  uint32_t count = 0;
  packet.GetU32(count);
  // The count is the gateway's: the frame's end ends the list.
  for (uint32_t i = 0; i < count && packet.Fits(4); ++i) {
    HVJSONObject entry;
    entry["license"] = ReadText(packet);
    uint32_t state = 0;
    packet.GetU32(state);
    // The state number is kept as decimal text; state 2 becomes "2".
    entry["state"] = std::to_string(state);
    licenses.push_back(HVJSON(std::move(entry)));
  }
  out["licenses"] = std::move(licenses);
}

void HVVPNMsgCert::BuildGetUrl(const HVJSON& request, HVTLVMsgPacket& packet) {
  packet.PutString(hv_json_get_str(request, "license"));
}

void HVVPNMsgCert::ParseGetUrl(HVTLVMsgPacket& packet, HVJSONObject& out) {
  out["url_gbk"] = ReadText(packet);
  out["url"] = ReadText(packet);
}
