// The proxy front's later steps: the SOCKS5 user name, password and connect request after the
// greeting, the reverse proxy's request, and the hub's redirect preparation.

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/hub/hv_tap_hub_proxy.h"
#include "core/engine/session/hv_session.h"
#include "core/net/hv_http_headers.h"
#include "core/net/hv_http_msg.h"
#include "core/runtime/hv_log.h"

namespace {

// Carries proxy connections through their steps after the first bytes: the SOCKS5 sub-negotiation
// and request, turning a reverse proxy request's JSON into a new request record plus extra
// headers, and preparing a redirected context. OnSocks5Request runs for each read at stage 1 and
// hands the sub-state HV_SOCKS5_WAIT_AUTH to OnSocks5Auth, which moves proto on to
// HV_SOCKS5_WAIT_REQUEST. A complete request then sets stage 3 and goes to ProxyPassHost.
// Credentials are compared with the session's only when the proxy options ask for authentication;
// a failure either refuses the client or carries on with a bypass kind set.
constexpr int kRedirectSeconds = 5;

std::string PeerText(const HV_PEER_ADDR& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ip.family == AF_INET6) {
    inet_ntop(AF_INET6, peer.ip.addr.ipv6, text, sizeof(text));
  } else {
    const uint32_t v4 = htonl(peer.ip.addr.ipv4);
    inet_ntop(AF_INET, &v4, text, sizeof(text));
  }
  return text;
}

}  // namespace

// Both strings must be equal exactly, case included. Without a session nothing matches, so
// authentication then always fails.
bool hv_tap_proxy_credentials_match(const std::string& user, const std::string& password) {
  HVSession* session = g_hv_session;
  if (session == nullptr) return false;
  std::string expected_user;
  std::string expected_password;
  session->GetProxyCredentials(&expected_user, &expected_password, nullptr);
  return user == expected_user && password == expected_password;
}

// Runs on every read at stage 1 while the SOCKS5 exchange goes on. The same entry serves the auth
// sub-state, so the proto check must come first.
void HVTapHubProxy::OnSocks5Request(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  if (ctx->proto == HV_SOCKS5_WAIT_AUTH) {
    OnSocks5Auth(ctx, input, len);
    return;
  }
  // Makes the first len bytes contiguous so that the parser sees the whole request in one array.
  const uint8_t* data = evbuffer_pullup(input, ev_ssize_t(len));
  HV_SOCKS5_REQUEST request;
  switch (hv_tap_socks5_request_parse(data, len, &request)) {
    case HVSocks5Parse::kNeedMore:
      return;  // the greeting's timer bounds the wait
    case HVSocks5Parse::kBadCommand:
      Drop(ctx, "error SOCKS5 cmmand");
      return;
    case HVSocks5Parse::kBadAddress:
      Drop(ctx, "error SOCKS5 address type");
      return;
    case HVSocks5Parse::kComplete:
      break;
  }
  // Only the request: bytes the client sent behind it follow the reply to the destination.
  evbuffer_drain(input, request.length);
  // The trace records which way the connection goes, taken from the bypass bits in the context
  // flags.
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[%p] SOCKS allows an incoming SOCKSv5 %s proxy connection: dst_addr=%s_%d",
             static_cast<void*>(ctx), hv_tap_ctx_bypass(ctx) != 0 ? "(bypass)" : "(vpn)",
             request.host, int(request.port));
  // The sub-state and stage are set before the hand-off, so a later read at stage 1 no longer
  // reaches the SOCKS5 parsers. The service id 0 passed below leaves the choice of route to
  // ProxyPassHost.
  ctx->proto = HV_SOCKS5_REQUEST_TAKEN;
  ctx->stage = 3;
  if (!ProxyPassHost(ctx, request.host, request.port, 0)) {
    Drop(ctx, "SOCKS5 connect to remote fail");
  }
}

// Any bypass kind is cleared before the credentials are judged, so only a failed check below can
// set one.
void HVTapHubProxy::OnSocks5Auth(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  ctx->flags &= static_cast<uint16_t>(~HV_TAP_FLAG_BYPASS_MASK);
  const uint8_t* data = evbuffer_pullup(input, ev_ssize_t(len));
  HV_SOCKS5_AUTH auth;
  // Nothing is consumed until user name and password are both there.
  if (hv_tap_socks5_auth_parse(data, len, &auth) == HVSocksAuthParse::kNeedMore) return;
  if (!auth.srcaddr.empty()) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "[%p] SOCKSv5 srcaddr: %s", static_cast<void*>(ctx),
               auth.srcaddr.c_str());
  }
  // The answer follows the username/password sub-negotiation: version 1, then status 0 for success
  // or 0xFF for failure. When the options do not ask for authentication, any user name and
  // password are accepted.
  const uint8_t options = hv_tap_proxy_options();
  uint8_t answer[2] = {0x01, 0x00};
  if ((options & HV_PROXY_OPT_AUTH) != 0 && !hv_tap_proxy_credentials_match(auth.user, auth.pass)) {
    // The password is never written, not even in part.
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[%p] SOCKSv5 authentication failed: user='%s', pass='***'", static_cast<void*>(ctx),
               auth.user.c_str());
    // With bypass forbidden, the client reads the refusal and its connection lives
    // kHVTapRefusedSeconds longer. Otherwise the connection continues as if accepted, with the TCP
    // bypass kind set in the bypass bits.
    if ((options & HV_PROXY_OPT_NO_BYPASS) != 0) {
      answer[1] = 0xFF;
      hv_tap_ctx_refuse(ctx, kHVTapRefusedSeconds);
    } else {
      ctx->flags |= static_cast<uint16_t>(HV_TAP_BYPASS_TCP << 2);
      ctx->proto = HV_SOCKS5_WAIT_REQUEST;
    }
  } else {
    ctx->proto = HV_SOCKS5_WAIT_REQUEST;
  }
  // All len bytes that were pulled up are consumed here, not just the sub-negotiation.
  evbuffer_drain(input, len);
  hv_tap_app_write(ctx, answer, sizeof(answer));
}

bool HVTapHubProxy::PrepareReverseProxy(HV_TAP_CTX* ctx, HVHttpHeaders* extra) {
  const HV_HTTP_REQUEST* old = ctx->http_request;
  HVJSON json;
  if (old == nullptr || old->path == nullptr ||
      !hv_tap_reverse_proxy_json(old->path + std::min<size_t>(strlen(old->path), 8), &json)) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[%p] Parse reverse proxy request failed: the text is no JSON object",
               static_cast<void*>(ctx));
    return false;
  }
  if (hv_json_find(json, "url") == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[%p] Parse reverse proxy request failed: can not fund 'url' in json",
               static_cast<void*>(ctx));
    return false;
  }
  const std::string url = hv_json_get_str(json, "url");
  // At most 80 characters of the URL, in the form hv_tap_url_for_log gives it, go to the log.
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[%p] Received a reverse proxy request: url=%.*s",
             static_cast<void*>(ctx), 80, hv_tap_url_for_log(url).c_str());
  const uint8_t options = hv_tap_proxy_options();
  bool trusted = true;
  if ((options & HV_PROXY_OPT_AUTH) != 0) {
    const std::string user = hv_json_get_str(json, "username");
    if (!hv_tap_proxy_credentials_match(user, hv_json_get_str(json, "password"))) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
                 "[%p] Authenticate reverse proxy failed: user='%s', pass='***'",
                 static_cast<void*>(ctx), user.c_str());
      if ((options & HV_PROXY_OPT_NO_BYPASS) != 0) return false;
      // A failed authentication never makes the connection trusted: the proxy's own check
      // decides what happens to it next.
      trusted = false;
    }
  }
  // no_proxy_auth is set when authentication is not asked for or when it succeeded; a failure that
  // is let through leaves the flag as it was.
  if (trusted) ctx->no_proxy_auth = 1;

  HV_HTTP_REQUEST* request = hv_http_request_new();
  if (request == nullptr) return false;
  // Only the method, its code and the HTTP version carry over from the old record; the URL gives
  // the new target. The old record is freed only after these copies.
  std::memcpy(request->method, old->method, sizeof(request->method));
  request->method_code = old->method_code;
  request->major = old->major;
  request->minor = old->minor;
  hv_http_request_parse_url(request, url.c_str());
  hv_http_request_free(ctx->http_request);
  ctx->http_request = request;

  // The other members become headers; those that configure the core stay here.
  for (const auto& [name, value] : json.items()) {
    // Members that configure the core, and headers that no request may set, never become headers.
    if (hv_tap_reverse_proxy_own_member(name)) continue;
    if (hv_tap_reverse_proxy_refused_header(name)) {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
                 "[%p] Reverse proxy request: dropped the member \"%.64s\", no request sets "
                 "that header",
                 static_cast<void*>(ctx), name.c_str());
      continue;
    }
    // A member whose value is not a string becomes a header with an empty value.
    const std::string text = value.is_string() ? hv_json_get_str(json, name.c_str()) : "";
    extra->Set(name.c_str(), text.c_str());
  }
  const std::string host = hv_json_get_str(json, "host");
  // A "host" member, when not empty, is the host the Host header names in place of the URL's host.
  extra->SetHost(request->scheme, host.empty() ? request->host : host.c_str(), request->port);
  if (strcasecmp(request->scheme, "https") == 0) request->method_code = HV_HTTP_METHOD_REVERSE_TLS;
  const int64_t timeout = hv_json_get_int64(json, "timeout");
  if (timeout > 0) {
    // A positive timeout becomes both the connect and the data time-out, capped at 65535 s, so
    // 100000 becomes 65535. Zero or a negative value keeps the context's time-outs.
    const auto seconds = static_cast<uint16_t>(std::min<int64_t>(timeout, UINT16_MAX));
    ctx->timeout_conn = seconds;
    ctx->timeout_data = seconds;
  }
  return true;
}

void HVTapHubProxy::RedirectConnection(const HV_PEER_ADDR& src, const HV_PEER_ADDR& dst,
                                       uint32_t svcid, const char* host) {
  if (ctxmgr == nullptr) return;
  // An IPv6 source is looked up with address 0, so only its port tells it apart.
  const uint32_t ipv4 = src.ip.family == AF_INET ? src.ip.addr.ipv4 : 0;
  HV_TAP_CTX* ctx = ctxmgr->GetTap(ipv4, src.port, true);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "%s[%p] Redirect connection: svcid=%d, src_addr=%s_%d, dst_addr=%s_%d",
             "HVTapHubProxy::RedirectConnection", static_cast<void*>(ctx), int(svcid),
             PeerText(src).c_str(), int(src.port), PeerText(dst).c_str(), int(dst.port));
  // Nothing happens unless a context was found that no service has claimed yet; the dispatch skips
  // any context with a service id, so the 5-second timer set below ends it.
  if (ctx == nullptr || ctx->svcid != 0) return;
  ctx->owner = this;
  ctx->svcid = svcid;
  ctx->mode = HV_TAP_MODE_PROXY;
  ctx->stage = 1;
  hv_tap_ctx_new_http_request(ctx);
  if (ctx->http_request != nullptr) ctx->http_request->method_code = HV_HTTP_METHOD_REDIRECT;
  hv_tap_ctx_set_request_host(ctx, host, dst.port);
  hv_tap_ctx_set_timer(ctx, kRedirectSeconds, 0);
  // Activates the inner event, when there is one, so that its callback runs on the event loop's
  // next pass.
  if (inner_event != nullptr) event_active(inner_event, 0, 0);
}
