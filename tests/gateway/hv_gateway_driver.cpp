#include "tests/gateway/hv_gateway_driver.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "core/net/ssl/hv_net_socket_ssl.h"
#include "core/security/hv_ssl_context.h"

namespace {

std::vector<uint8_t> LocalReply(uint32_t tag, uint32_t result) {
  std::vector<uint8_t> out(12);
  hv_be32_put(out.data(), tag);
  hv_be32_put(out.data() + 4, 4);
  hv_be32_put(out.data() + 8, result);
  return out;
}

// The whole reply frame, or the local failure frame when it is missing, short or out of bounds.
std::vector<uint8_t> ReadReply(HVNetSocketSSL& sock, uint32_t tag) {
  std::vector<uint8_t> frame(HV_MSG_HEADER_LEN);
  if (sock.ReadAll(frame.data(), static_cast<int>(frame.size())) != 8)
    return LocalReply(tag, HV_ERR_NETWORK);
  int64_t size = hv_vpn_reply_frame_size(frame.data(), frame.size());
  if (size < 12) return LocalReply(tag, HV_ERR_NETWORK);
  frame.resize(static_cast<size_t>(size));
  int rest = static_cast<int>(size - 8);
  if (sock.ReadAll(frame.data() + 8, rest) != rest) return LocalReply(tag, HV_ERR_NETWORK);
  return frame;
}

}  // namespace

HVDriverReply hv_gateway_driver_send(HVTestTapCtx& t, const char* name, const std::string& json) {
  HVDriverReply reply;
  if (name != nullptr) t->msgtag = HVVPNMsgContext::GetMsgID(name, std::strlen(name));
  const uint32_t tag = t->msgtag;
  HVVPNMsgContext build(t.get());
  reply.code = build.BuildRequest(json.c_str());
  if (reply.code != 0) {
    reply.envelope = build.Dump();
    return reply;
  }
  // What the engine's connect step stores in the context.
  t.SetTarget(build.vpn_host, build.vpn_port, build.vpn_sni);

  HVNetSocketSSL sock(build.vpn_sni.empty() ? nullptr : build.vpn_sni.c_str());
  if (!sock.Open(build.vpn_host.c_str(), build.vpn_port, t->timeout_conn)) {
    reply.code = static_cast<int>(HV_ERR_NETWORK);
    reply.envelope = R"({"data": {}, "errcode": "268435455", "errmsg": "Network Error"})";
    return reply;
  }
  reply.sent = true;
  if (t->timeout_data > 0) {
    timeval tv{t->timeout_data, 0};
    setsockopt(sock.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  if (tag == HV_MSG_FINGERPRINT_CHECK) {
    std::string fingerprint(reinterpret_cast<const char*>(t->upload), t->upload_len);
    bool match = hv_ssl_fingerprint_match(sock.Ssl(), fingerprint.c_str());
    reply.frame = LocalReply(tag, match ? 0u : uint32_t{HV_ERR_NETWORK});
  } else if (HVVPNMsgContext::IsLocalMsg(tag) && tag != HV_MSG_SESSION_RENEW) {
    reply.frame = LocalReply(tag, HV_ERR_NETWORK);
  } else {
    // The renew request goes out as "sac_auth" and its reply is read as one.
    const uint32_t wire_tag = tag == HV_MSG_SESSION_RENEW ? HV_MSG_SAC_AUTH : tag;
    int len = static_cast<int>(t->upload_len);
    if (sock.WriteAll(t->upload, len) != len) {
      reply.frame = LocalReply(wire_tag, HV_ERR_NETWORK);
    } else {
      reply.frame = ReadReply(sock, wire_tag);
    }
    t->msgtag = wire_tag;
  }
  sock.Close();

  HVVPNMsgContext parse(t.get());
  reply.envelope = parse.ParseResponse(reply.frame.data(), reply.frame.size());
  reply.code = parse.result;
  return reply;
}
