/*
 * Builds gateway request frames and turns reply frames into JSON reply envelopes for one
 * connection context. BuildRequest parses the caller's JSON, writes the header and an optional
 * ticket into a TLV packet, sets time-outs and TLS flags on the context, lets Dispatch hand the
 * tag to a message module or a built-in builder, adds the JSON body for JSON tags and stores the
 * finished frame as the context's upload before choosing the gateway. ParseResponse reads the
 * reply's tag and code, fills the address fields, checks the tag against the request's and, on
 * success or a kept body, lets ParseBody pass the body to the matching module. Both paths clear
 * and share the object member.
 */
#include "core/engine/msg/hv_vpn_msg_context.h"

#include <cstring>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/msg/hv_vpn_msg_modules.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_system.h"

namespace {

// Room for the whole renew frame with its header; the renew text goes in only when it and 4 more
// bytes fit in what the header leaves.
constexpr size_t kRenewCapacity = 4096;
// A ticket arrives as 64 hex characters and decodes to 32 bytes; a ticket of any other length is
// left out of the request.
constexpr size_t kTicketTextLen = 64;
constexpr size_t kTicketLen = 32;

// Null when no table is there: every module message then fails as unsupported.
const HVVPNMsgModules* Modules() {
  // The installed table wins over the registered one; acquire loads pair with the release stores,
  // so a stored table is seen whole.
  const HVVPNMsgModules* installed = g_hv_vpn_msg_modules.load(std::memory_order_acquire);
  return installed != nullptr ? installed
                              : g_hv_vpn_msg_registered_modules.load(std::memory_order_acquire);
}

}  // namespace

// Only len characters are compared, so a row named "abc" matches name "abc" with len 3 and also
// "ab" with len 2; a null name counts as empty.
uint32_t HVVPNMsgContext::GetMsgID(const char* name, size_t len) {
  if (name == nullptr) name = "";
  size_t count = 0;
  const HV_VPN_MSG_ROW* rows = hv_vpn_msg_rows(&count);
  for (size_t i = 0; i < count; ++i) {
    // strncmp stops at the row name's end, so a longer text never matches a shorter row.
    if (std::strncmp(rows[i].name, name, len) == 0) return rows[i].tag;
  }
  return 0;
}

bool HVVPNMsgContext::IsLocalMsg(uint32_t tag) {
  // Local tags have bits 16 to 27 all set, whatever the top nibble and low 16 bits; e.g.
  // 0x1FFF0005 is local.
  return (tag & 0x0FFF0000) == 0x0FFF0000;
}

bool HVVPNMsgContext::IsJsonMsg(uint32_t tag) {
  // JSON bodies: tags whose bits 8 to 27 equal 0x02000200 (e.g. 0x02000217), local tags, and tags
  // with bits 24 and 28 both set.
  return (tag & 0x0FFFFF00) == 0x02000200 || IsLocalMsg(tag) || (tag & 0x11000000) == 0x11000000;
}

bool HVVPNMsgContext::KeepsReplyBody(uint32_t tag, uint32_t result) {
  // Only the two authentication tags keep a body on failure, and only for these four codes;
  // ParseResponse drops the body for any other non-zero code.
  if (tag != HV_MSG_SAC_AUTH && tag != HV_MSG_SAC_AUTH_SUB) return false;
  return result == 0x0200041A || result == 0x02000429 || result == 0x020004AB ||
         result == 0x020004C8;
}

HVVPNMsgContext::HVVPNMsgContext(HV_TAP_CTX* tap)
    : ctx(tap), json_body(tap != nullptr && IsJsonMsg(tap->msgtag)) {}

std::string HVVPNMsgContext::MakeErrorReply(HV_TAP_CTX* tap, int errcode) {
  // A fresh context over tap holds nothing but what SetError adds, so the envelope is just errcode
  // and errmsg.
  HVVPNMsgContext context(tap);
  context.SetError(errcode, nullptr);
  return context.Dump();
}

std::string HVVPNMsgContext::Dump() const {
  return hv_json_dump(HVJSON(object));
}

void HVVPNMsgContext::SetError(int errcode, const char* errmsg) {
  // The code is stored as decimal text, so -5 becomes "-5" and 0 becomes "0".
  object["errcode"] = hv_itoa(errcode, nullptr, 10);
  if (errcode != 0) {
    object["errmsg"] = errmsg != nullptr ? errmsg : HVSSLVPNError::GetMessage(errcode);
  }
}

int HVVPNMsgContext::MergeData(const HVJSON& value) {
  const HVJSON* data = hv_json_find(value, "data");
  if (data != nullptr && data->is_object()) {
    // Members of "data" overwrite keys of the same name already in object; a missing or non-object
    // "data" adds nothing.
    for (const auto& [key, member] : data->get_ref<const HVJSONObject&>()) object[key] = member;
  }
  return 0;
}

void HVVPNMsgContext::SetData(const HVJSON& value) {
  HVJSONObject data;
  // A non-object value (null, array, string) still yields an empty "data" object, never a missing
  // key.
  if (value.is_object()) data = value.get_ref<const HVJSONObject&>();
  object["data"] = std::move(data);
}

int HVVPNMsgContext::BuildRequest(const char* json_text) {
  if (ctx == nullptr) {
    // Without a connection context nothing is built; the failure is returned and kept in result,
    // but object gets no errcode.
    result = static_cast<int32_t>(HV_ERR_NETWORK);
    return result;
  }
  const uint32_t tag = ctx->msgtag;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] Building request message: msgid=0x%08X",
             static_cast<void*>(ctx), tag);
  // object is emptied so fields left from an earlier use do not end up in this body.
  object.clear();
  HVJSON request;
  std::string parse_error;
  // parse_error is not consulted; each lookup below supplies its own default for a key the request
  // lacks.
  hv_json_parse(request, json_text, parse_error);

  // The capacity comes from the tag's table entry; BeginFrame writes the header before the ticket
  // and any module values.
  HVTLVMsgPacket packet(hv_vpn_msg_capacity(tag));
  const std::string ticket = hv_json_get_str(request, "ticket");
  packet.BeginFrame(tag);
  // The ticket goes into the JSON body (also as "Ticket" for the two authentication tags) or, for
  // TLV frames, as 32 raw bytes right after the header, ahead of anything Dispatch adds.
  if (ticket.size() == kTicketTextLen) {
    if (json_body) {
      if (tag == HV_MSG_SAC_AUTH || tag == HV_MSG_SAC_AUTH_SUB) object["Ticket"] = ticket;
      object["ticket"] = ticket;
    } else {
      // scratch is zeroed first so the all-zero check sees only what the decode wrote.
      std::memset(scratch, 0, sizeof(scratch));
      auto* bytes = reinterpret_cast<uint8_t*>(scratch);
      hv_hex_decode(ticket.c_str(), bytes, kTicketTextLen);
      bool any = false;
      for (size_t i = 0; i < kTicketLen; ++i) any = any || bytes[i] != 0;
      // An all-zero ticket is no ticket.
      if (any) packet.PutBytes(bytes, kTicketLen);
    }
  }

  if (json_body) {
    // JSON requests may override the global time-outs; the casts keep the low 16 bits, so 70000
    // becomes 4464.
    ctx->timeout_conn = static_cast<uint16_t>(
        hv_json_get_int(request, "vpn_timeout_conn", g_hv_tap_conn_timeout.load()));
    ctx->timeout_data = static_cast<uint16_t>(
        hv_json_get_int(request, "vpn_timeout_data", g_hv_tap_data_timeout.load()));
    // The TLS kind keeps 4 bits and lands in flag bits 4 to 7, twoway in bit 0; e.g. vpn_ssl_smx
    // 0x13 and vpn_ssl_twoway 3 set bits 4 to 7 to 3 and bit 0 to 1, other bits kept.
    uint16_t kind = static_cast<uint16_t>(hv_json_get_int(request, "vpn_ssl_smx", 0) & 0x0F);
    uint16_t twoway = static_cast<uint16_t>(hv_json_get_int(request, "vpn_ssl_twoway", 0) & 1);
    ctx->flags = static_cast<uint16_t>(
        (ctx->flags & ~(HV_TAP_FLAG_SSL_KIND_MASK | HV_TAP_FLAG_TWOWAY)) | (kind << 4) | twoway);
  } else {
    // TLV requests carry none of these parameters, so the global time-outs apply and the TLS flags
    // stay as they were.
    ctx->timeout_conn = g_hv_tap_conn_timeout.load();
    ctx->timeout_data = g_hv_tap_data_timeout.load();
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][%p] Request message's connection param: ssl_smx=%02X, ssl_twoway=%d, "
             "timeout_conn=%d, timeout_data=%d",
             static_cast<void*>(ctx), (ctx->flags >> 4) & 0x0F, ctx->flags & HV_TAP_FLAG_TWOWAY,
             ctx->timeout_conn, ctx->timeout_data);

  // A module or builder fills object or packet; on failure the frame is not finished and no upload
  // is set here.
  result = Dispatch(tag, request, packet);
  if (result != 0) return result;

  // The global switch overrides any requested TLS kind after the module has run, keeping the
  // twoway bit.
  if (g_hv_ssl_smx_global.load()) {
    ctx->flags = static_cast<uint16_t>((ctx->flags & ~HV_TAP_FLAG_SSL_KIND_MASK) |
                                       (HV_TAP_SSL_KIND_SMX << 4));
  }

  if (json_body) {
    // Gateway fields are read only for JSON requests; TLV requests leave them empty and so always
    // take the session's gateway below.
    vpn_host = hv_json_get_str(request, "vpn_host");
    vpn_port = static_cast<uint16_t>(hv_json_get_int(request, "vpn_port", 443));
    vpn_sni = hv_json_get_str(request, "vpn_sni");
    std::string body = Dump();
    // A body that does not fit is an error, not an empty request.
    if (!packet.Fits(4 + body.size())) {
      SetError(static_cast<int>(HV_ERR_NETWORK), nullptr);
      result = static_cast<int32_t>(HV_ERR_NETWORK);
      return result;
    }
    // The dumped object, ticket and module fields included, becomes the frame's last value.
    packet.PutString(body);
  }

  // Local tags end without a finished frame or upload; their result is the object and the chosen
  // gateway.
  if (!IsLocalMsg(tag)) {
    size_t len = packet.FinishFrame();
    hv_tap_ctx_set_upload(ctx, len, packet.Head());
  }

  // The renew request carries the saved credentials, and a body holding the online session's
  // ticket carries the session itself: both go only to the session's gateway.
  bool use_session = vpn_host.empty() || vpn_port == 0 || !json_body ||
                     tag == HV_MSG_SESSION_RENEW || CarriesSessionTicket();
  // GetVpnServer overwrites all three fields; e.g. a JSON request with vpn_host set but vpn_port 0
  // still goes to the session's host.
  if (use_session && g_hv_session != nullptr) {
    g_hv_session->GetVpnServer(&vpn_host, &vpn_port, &vpn_sni);
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][%p] Built request message, VPN address: vpn_dst=%s_%d, ssl_smx=0x%02X, "
             "ssl_twoway=%d",
             static_cast<void*>(ctx), vpn_host.c_str(), vpn_port, (ctx->flags >> 4) & 0x0F,
             ctx->flags & HV_TAP_FLAG_TWOWAY);
  return 0;
}

// Reads the ticket keys Dispatch and the ticket step put in object, so it is only meaningful after
// them; a TLV build's object holds no ticket.
bool HVVPNMsgContext::CarriesSessionTicket() const {
  HVSession* session = g_hv_session;
  // An offline session (uid 0) or one without a ticket never matches.
  if (session == nullptr || session->Uid() == 0) return false;
  const std::string ticket = session->Ticket();
  if (ticket.empty()) return false;
  for (const char* key : {"ticket", "Ticket"}) {
    auto it = object.find(key);
    if (it != object.end() && it->second.is_string() &&
        it->second.get_ref<const std::string&>() == ticket) {
      return true;
    }
  }
  return false;
}

// The tag's table entry picks the builder: module kinds need their function in the current table,
// fingerprint and renew are built here, and kFailsAtBuild fails without setting errcode.
int HVVPNMsgContext::Dispatch(uint32_t tag, const HVJSON& request, HVTLVMsgPacket& packet) {
  const HVVPNMsgModules* modules = Modules();
  auto unsupported = [this]() {
    SetError(static_cast<int>(HV_ERR_NETWORK), "Unsupported message");
    return static_cast<int>(HV_ERR_NETWORK);
  };
  switch (hv_vpn_msg_builder(tag)) {
    case HVMsgBuilder::kVpnModule:
      if (modules == nullptr || modules->vpn_build == nullptr) return unsupported();
      return modules->vpn_build(ctx, tag, request, object);
    case HVMsgBuilder::kTlv:
      if (modules == nullptr || modules->vpn_build_tlv == nullptr) return unsupported();
      return modules->vpn_build_tlv(ctx, tag, request, packet);
    case HVMsgBuilder::kOrvKey:
      if (modules == nullptr || modules->orvkey_build == nullptr) return unsupported();
      return modules->orvkey_build(ctx, tag, request, object);
    case HVMsgBuilder::kFingerprint:
      return BuildFingerprintCheck(request);
    case HVMsgBuilder::kRenew:
      return BuildSessionRenew();
    case HVMsgBuilder::kFailsAtBuild:
      return static_cast<int>(HV_ERR_NETWORK);
    case HVMsgBuilder::kUnsupported:
      break;
  }
  return unsupported();
}

// Needs a non-empty vpn_host and a string fingerprint; the fingerprint text itself is set as the
// upload, with no frame header.
int HVVPNMsgContext::BuildFingerprintCheck(const HVJSON& request) {
  const HVJSON* fingerprint = hv_json_find(request, "fingerprint");
  if (hv_json_get_str(request, "vpn_host").empty() || fingerprint == nullptr ||
      !fingerprint->is_string()) {
    return static_cast<int>(HV_ERR_NETWORK);
  }
  const auto& text = fingerprint->get_ref<const std::string&>();
  hv_tap_ctx_set_upload(ctx, text.size(), text.data());
  return 0;
}

// Builds its own frame under the SAC_AUTH tag from the session's saved renew JSON; an offline
// session or one with nothing saved gives HV_ERR_SESSION_INVALID.
int HVVPNMsgContext::BuildSessionRenew() {
  std::string renew;
  HVSession* session = g_hv_session;
  if (session == nullptr || session->Uid() == 0 || !session->GetRenewJson(&renew)) {
    return static_cast<int>(HV_ERR_SESSION_INVALID);
  }
  HVTLVMsgPacket packet(kRenewCapacity);
  packet.BeginFrame(HV_MSG_SAC_AUTH);
  // The header takes HV_MSG_HEADER_LEN of the 4096 bytes; text that would not fit with its 4 extra
  // bytes is left out and the frame goes without a body.
  if (renew.size() + 4 <= kRenewCapacity - HV_MSG_HEADER_LEN) packet.PutString(renew);
  size_t len = packet.FinishFrame();
  hv_tap_ctx_set_upload(ctx, len, packet.Head());
  return 0;
}

// A missing or short frame is read as an all-zero header so the reads below stay in bounds; its
// tag 0 then fails the tag check unless the request's tag is 0.
std::string HVVPNMsgContext::ParseResponse(const uint8_t* frame, size_t len) {
  static const uint8_t kZeroHeader[HV_MSG_REPLY_HEADER_LEN] = {};
  object.clear();
  if (frame == nullptr || len < HV_MSG_REPLY_HEADER_LEN) {
    frame = kZeroHeader;
    len = sizeof(kZeroHeader);
  }
  // The tag sits at offset 0 and the result word at offset 8; result keeps only the
  // HV_MSG_CODE_MASK bits of the word.
  const uint32_t rsp_tag = hv_be32_get(frame);
  const uint32_t word = hv_be32_get(frame + 8);
  result = static_cast<int32_t>(word & HV_MSG_CODE_MASK);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][%p] Parsing response message: rsp_msgid=0x%08X, error=[%08X]%s, time= %lld",
             static_cast<void*>(ctx), rsp_tag, word, HVSSLVPNError::GetMessage(result),
             static_cast<long long>(HVSystem::NowMills()));
  // errcode starts as the reply's code; later steps may replace it.
  SetError(result, nullptr);
  if (ctx == nullptr) {
    SetError(static_cast<int>(HV_ERR_SERVER_INTERNAL), "Server internal error");
    return Dump();
  }

  // Address fields come from the context, so they appear even for a failed reply; vpn_ip appears
  // only when the DNS cache already holds the host.
  const char* host = ctx->vpn_host != nullptr ? ctx->vpn_host : "";
  object["vpn_host"] = host;
  object["vpn_port"] = hv_itoa(ctx->vpn_port, nullptr, 10);
  object["vpn_sni"] = ctx->vpn_sni != nullptr ? ctx->vpn_sni : "";
  HV_TAP_SOCKADDR addr{};
  if (*host != '\0' && HVNetDNS::LookupCache(host, ctx->vpn_port, &addr.sa, 0) > 0) {
    object["vpn_ip"] = hv_sockaddr_ntop(&addr.sa, scratch, sizeof(scratch), false);
  }

  const uint32_t tag = ctx->msgtag;
  // Only the masked bits of the reply tag are compared, so bits outside HV_MSG_CODE_MASK never
  // make a reply foreign.
  if ((rsp_tag & HV_MSG_CODE_MASK) != tag) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[msg][%p] Received an invalid response: req_msgid=0x%08X, rsp_msgid=0x%08X",
               static_cast<void*>(ctx), tag, rsp_tag);
    SetError(static_cast<int>(HV_ERR_NOT_GATEWAY), "Error Gateway");
    // The code goes into result too, so that no caller reads a foreign frame's 0 as success.
    result = static_cast<int32_t>(HV_ERR_NOT_GATEWAY);
  } else if (result == 0 || KeepsReplyBody(tag, static_cast<uint32_t>(result))) {
    // A failing code without a kept body leaves the envelope with just errcode, errmsg and the
    // address fields.
    ParseBody(tag, frame, len);
  }

  // Every envelope ends with an object under "data", empty when no module set one or it was null.
  auto data = object.find("data");
  if (data == object.end() || data->second.is_null()) object["data"] = HVJSONObject();
  return Dump();
}

// The cursor skips three 4-byte header words (tag, an unread word, result); TLV modules read on
// from there, JSON ones get the parsed body text, "{}" for non-JSON tags or a header-only frame.
void HVVPNMsgContext::ParseBody(uint32_t tag, const uint8_t* frame, size_t len) {
  HVTLVMsgPacket packet(frame, len);
  for (int i = 0; i < 3; ++i) packet.Skip(4);
  std::string body = "{}";
  if (IsJsonMsg(tag) && len > HV_MSG_REPLY_HEADER_LEN) {
    // Any length, bounded by the bytes received.
    std::string_view text;
    body.assign(packet.GetText(text) ? text : std::string_view());
  }
  HVJSON value;
  std::string parse_error;
  hv_json_parse(value, body.c_str(), parse_error);
  SetError(result, nullptr);

  const HVVPNMsgModules* modules = Modules();
  auto unsupported = [this]() {
    SetError(static_cast<int>(HV_ERR_NETWORK), "Unsupported message");
  };
  switch (hv_vpn_msg_builder(tag)) {
    case HVMsgBuilder::kVpnModule:
      if (modules == nullptr || modules->vpn_parse == nullptr) return unsupported();
      return modules->vpn_parse(ctx, tag, value, object);
    case HVMsgBuilder::kTlv:
      if (modules == nullptr || modules->vpn_parse_tlv == nullptr) return unsupported();
      return modules->vpn_parse_tlv(ctx, tag, packet, object);
    case HVMsgBuilder::kOrvKey:
      if (modules == nullptr || modules->orvkey_parse == nullptr) return unsupported();
      return modules->orvkey_parse(ctx, tag, value, object);
    // These kinds read no reply body; the header's errcode stands.
    case HVMsgBuilder::kFingerprint:
    case HVMsgBuilder::kRenew:
    case HVMsgBuilder::kFailsAtBuild:
      return;
    case HVMsgBuilder::kUnsupported:
      break;
  }
  // hv_vpn_check is in the table but has no step.
  unsupported();
}
