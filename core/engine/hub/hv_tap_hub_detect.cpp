// The hub's SOCKS and HTTP detection: the first two tests of the dispatch, which the local
// proxies and the core port's own HTTP service share with the privileged channels.

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/engine/cmd/hv_tap_tunnel_httpd.h"
#include "core/engine/ctx/hv_tap_access.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_port_guard.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hub/hv_tap_hub_proxy.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_proxy.h"
#include "core/net/hv_http_headers.h"
#include "core/net/hv_http_msg.h"
#include "core/runtime/hv_log.h"

namespace {

// These bound how long a half-received handshake may wait. kSocksSeconds also limits the SOCKS5
// exchange after its greeting; kHeadSeconds limits an HTTP head that lacks its blank line.
constexpr int kSocksSeconds = 10;
constexpr int kHeadSeconds = 10;
// The head's blank line must lie at least this far in ("GET / HTTP/1.0" is 14 bytes).
constexpr ev_ssize_t kShortestHead = 13;

// A null or empty host counts as loopback, so a request that names no host is served locally
// rather than proxied.
bool IsLoopbackHost(const char* host) {
  return host == nullptr || *host == '\0' || strcmp(host, "127.0.0.1") == 0 ||
         strcasecmp(host, "localhost") == 0 || strcmp(host, "::1") == 0;
}

// A request line that names the loopback host at one of the core's own ports asks the proxy to
// go to the core itself: served in place, it would pass on the core's own behalf like a loop.
bool NamesOwnPort(HV_TAP_CTX* ctx, const HV_HTTP_REQUEST* request) {
  const char* host = request->host;
  if (host == nullptr || *host == '\0' || !IsLoopbackHost(host)) return false;
  HV_TAP_SOCKADDR addr{};
  if (strcmp(host, "::1") == 0) {
    addr.v6.sin6_family = AF_INET6;
    addr.v6.sin6_addr = in6addr_loopback;
    addr.v6.sin6_port = htons(request->port);
  } else {
    addr.v4.sin_family = AF_INET;
    addr.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.v4.sin_port = htons(request->port);
  }
  if (!hv_tap_is_core_listener(&addr.sa)) return false;
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
             "[%p] Refused a proxy request to %s_%d: one of the core's own ports",
             static_cast<void*>(ctx), host, int(request->port));
  return true;
}

// The request line as the log shows it: no user information of an absolute URI, and no JSON
// (which may hold a password) of a reverse-proxy request.
std::string LineForLog(const char* line) {
  std::string text(line);
  const size_t url = text.find(' ');
  if (url == std::string::npos) return text;
  const size_t url_end = text.find(' ', url + 1);
  std::string target =
      text.substr(url + 1, url_end == std::string::npos ? std::string::npos : url_end - url - 1);
  if (target.compare(0, 8, "/_proxy/") == 0) {
    target = "/_proxy/***";
  } else {
    target = hv_tap_url_for_log(target);
  }
  return text.substr(0, url + 1) + target +
         (url_end == std::string::npos ? std::string() : text.substr(url_end));
}

// The header lines still buffered after the request line (not consumed).
void ParseHeaders(evbuffer* input, HVHttpHeaders* headers) {
  const evbuffer_ptr end = evbuffer_search(input, "\r\n\r\n", 4, nullptr);
  if (end.pos < 0) return;
  // Two bytes past the match keep the CRLF that ends the last header line but not the blank line.
  // With no blank line yet, nothing is parsed and headers stays empty.
  const size_t len = size_t(end.pos) + 2;
  const auto* text = reinterpret_cast<const char*>(evbuffer_pullup(input, ev_ssize_t(len)));
  if (text != nullptr) headers->Parse(text, len, false);
}

// Host and port of an origin-form request from its "Host" header.
void TakeHostHeader(HV_HTTP_REQUEST* request, const char* value, bool ssl) {
  HV_HTTP_REQUEST* scratch = hv_http_request_new();
  if (scratch == nullptr) return;
  hv_http_request_parse_url(scratch, value);
  // The request keeps its previous host when the header yields none. A header without a port gets
  // 443 on an SSL connection, else 80.
  if (scratch->host != nullptr && *scratch->host != '\0') {
    std::free(request->host);
    request->host = strdup(scratch->host);
    request->port = scratch->port != 0 ? scratch->port : ssl ? 443 : 80;
  }
  hv_http_request_free(scratch);
}

// More than one "Host" line leaves the request's host to whichever line a reader takes: the
// core and the destination could each take another one.
bool HasTwoHosts(evbuffer* input) {
  HVHttpHeaders headers;
  ParseHeaders(input, &headers);
  int hosts = 0;
  // Names compare case-insensitively, so "Host" and "host" both count. Before the blank line
  // arrives, ParseHeaders fills nothing and this returns false.
  for (uint64_t i = 0; i < headers.count; ++i) {
    if (strcasecmp(headers.items[i].name, "Host") == 0) ++hosts;
  }
  return hosts > 1;
}

// The rest of a head whose request line was consumed: its blank line alone when it has no header
// lines, else through its first blank line, else everything buffered.
size_t HeadLength(evbuffer* input) {
  // Copying out fewer than two bytes leaves zeros, so a short buffer never matches the lone blank
  // line. Example: "Host: h\r\n\r\nABC" has its match at 7 and yields 11, leaving ABC; "\r\nABC"
  // yields 2.
  uint8_t first[2] = {};
  evbuffer_copyout(input, first, sizeof(first));
  if (first[0] == '\r' && first[1] == '\n') return 2;
  const evbuffer_ptr end = evbuffer_search(input, "\r\n\r\n", 4, nullptr);
  return end.pos >= 0 ? size_t(end.pos) + 4 : evbuffer_get_length(input);
}

}  // namespace

void HVTapHubProxy::RefuseHead(HV_TAP_CTX* ctx, evbuffer* input, int status, const char* text) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[%p] Refused a request head of %zu bytes: %d",
             static_cast<void*>(ctx), evbuffer_get_length(input), status);
  hv_tap_ctx_end_deadline(ctx);
  char answer[160];
  const int n = std::snprintf(answer, sizeof(answer),
                              "HTTP/1.1 %d %s\r\nServer: LibHalvaron\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n",
                              status, text);
  // Reading stops and the buffer is emptied before the answer is queued, so nothing more the
  // client sent is handled; the drop is requested only after the answer is written.
  if (ctx->app_bev != nullptr) bufferevent_disable(ctx->app_bev, EV_READ);
  evbuffer_drain(input, evbuffer_get_length(input));
  hv_tap_app_write(ctx, answer, size_t(n));
  ctxmgr->DropTapGraceful(ctx, 0);
}

uint8_t hv_tap_proxy_options() {
  HVSession* session = g_hv_session;
  // No session, or a session with uid 0, gives 0: no policy bit is set, so no SOCKS or HTTP kind
  // is forbidden and no authentication is asked.
  return session != nullptr && session->Uid() != 0 ? session->ProxyOptions() : 0;
}

bool HVTapHubProxy::DetectSOCKS(const uint8_t* head, HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  // Fewer than 3 bytes is not enough for either SOCKS test, so the caller's next test is tried.
  if (len < 3) return false;
  const uint8_t options = hv_tap_proxy_options();
  const size_t head_len = std::min(len, size_t(HV_HUB_HEAD_BYTES));
  if (head[0] == 5) {
    if (!hv_tap_socks5_greeting(head, head_len, len)) return false;
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "HVTapHubProxy::DetectSOCKS() detect socks5 ,src_port %d", int(ctx->port));
    if ((options & HV_PROXY_OPT_NO_SOCKS5) != 0) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
                 "[%p] SOCKS does not allows incoming SOCKS5 connection because of policy.",
                 static_cast<void*>(ctx));
      Drop(ctx, "forbidden SOCKS5");
      return true;
    }
    // The SOCKS5 exchange is kept in an HTTP request record marked by its method code, as SOCKS4
    // and HTTP requests are.
    hv_tap_ctx_new_http_request(ctx);
    ctx->http_request->method_code = HV_HTTP_METHOD_SOCKS5;
    ctx->mode = HV_TAP_MODE_PROXY;
    ctx->stage = 1;
    hv_tap_ctx_end_deadline(ctx);
    hv_tap_ctx_set_timer(ctx, kSocksSeconds, 0);
    // The greeting arrived whole and alone, so draining len removes exactly it.
    evbuffer_drain(input, len);
    const bool authenticate = ctx->no_proxy_auth == 0 && (options & HV_PROXY_OPT_AUTH) != 0;
    ctx->proto = authenticate ? HV_SOCKS5_WAIT_AUTH : HV_SOCKS5_WAIT_REQUEST;
    // In SOCKS5, method 2 is username/password and 0 is no authentication. proto records which
    // message the next read must carry.
    const uint8_t answer[2] = {5, static_cast<uint8_t>(authenticate ? 2 : 0)};
    hv_tap_app_write(ctx, answer, sizeof(answer));
    return true;
  }
  // Nine bytes is the shortest SOCKS4 request: the 8 fixed bytes plus the zero that ends an empty
  // user id. The command must be 1 or 2.
  if (len < 9 || head[0] != 4 || (head[1] != 1 && head[1] != 2)) return false;
  // Past the first bytes only as far as they have arrived.
  const size_t take = std::min(len, HV_SOCKS4_MAX);
  const uint8_t* data = evbuffer_pullup(input, ev_ssize_t(take));
  HV_SOCKS4_REQUEST request;
  switch (hv_tap_socks4_parse(data, take, &request)) {
    case HVSocks4Parse::kNotSocks4:
      return false;
    case HVSocks4Parse::kNeedMore:
      // The buffer is left untouched, so parsing can start again from its first byte once more has
      // arrived, within kSocksSeconds.
      hv_tap_ctx_arm_within_deadline(ctx, kSocksSeconds * 1000);
      return true;
    case HVSocks4Parse::kBad:
      Drop(ctx, "error SOCKS4 request");
      return true;
    case HVSocks4Parse::kComplete:
      break;
  }
  // SOCKS4 has no password exchange, so a policy that requires authentication refuses it just like
  // one that forbids SOCKS4.
  if ((options & (HV_PROXY_OPT_NO_SOCKS4 | HV_PROXY_OPT_AUTH)) != 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[%p] SOCKSv4 does not allows incoming SOCKS4 connection because of policy.",
               static_cast<void*>(ctx));
    Drop(ctx, "forbidden SOCKS4");
    return true;
  }
  hv_tap_ctx_end_deadline(ctx);
  hv_tap_ctx_new_http_request(ctx);
  HV_HTTP_REQUEST* record = ctx->http_request;
  record->method_code = HV_HTTP_METHOD_SOCKS4;
  record->host = strdup(request.host);
  record->port = request.port;
  // The six port and address bytes are kept, zero-terminated, in userinfo for the SOCKS4 reply.
  record->userinfo = static_cast<char*>(std::calloc(sizeof(request.raw) + 1, 1));
  if (record->userinfo != nullptr) std::memcpy(record->userinfo, request.raw, sizeof(request.raw));
  ctx->mode = HV_TAP_MODE_PROXY;
  ctx->stage = 3;
  // Only the request is drained; bytes sent behind it stay for the connection.
  evbuffer_drain(input, request.length);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[%p] SOCKS allowed an incoming SOCKS4(A) proxy connection: dst_addr=%s_%d",
             static_cast<void*>(ctx), request.host, int(request.port));
  if (!ProxyPassHost(ctx, request.host, request.port, 0)) Drop(ctx, "proxy remote host fail");
  return true;
}

bool HVTapHubProxy::DetectHTTP(const uint8_t* head, HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  // More than 10 bytes are needed before a method is sniffed; word is a zero-terminated copy of at
  // most 20 of them.
  if (len <= 10) return false;
  char word[HV_HUB_HEAD_BYTES + 1] = {};
  std::memcpy(word, head, std::min(len, size_t(HV_HUB_HEAD_BYTES)));
  const int code = hv_http_method_sniff(word);
  if (code == 0) return false;
  const evbuffer_ptr end = evbuffer_search(input, "\r\n\r\n", 4, nullptr);
  // The head's size counts through its blank line, or covers all buffered bytes when that line has
  // not arrived yet. So a head that keeps growing is refused once it passes the port's maximum.
  const size_t head_len = end.pos >= 0 ? size_t(end.pos) + 4 : len;
  if (head_len > hv_tap_port_head_max()) {
    RefuseHead(ctx, input, 431, "Request Header Fields Too Large");
    return true;
  }
  // This also catches the missing blank line (pos -1). Example: "GET / HTTP/1.0\r\n\r\n" has its
  // blank line at 14, so it goes on.
  if (end.pos < kShortestHead) {
    // An incomplete head waits for the rest, but not without end: its time counts from the
    // connection's start, however slowly the bytes come, and its bytes from the port's total.
    if (!hv_tap_ctx_hold(ctx, len)) {
      // When hv_tap_ctx_hold will not take more bytes, the client gets 503 instead of a wait.
      RefuseHead(ctx, input, 503, "Service Unavailable");
      return true;
    }
    hv_tap_ctx_arm_within_deadline(ctx, kHeadSeconds * 1000);
    return true;
  }
  hv_tap_ctx_end_deadline(ctx);
  ctx->mode = HV_TAP_MODE_PROXY;
  size_t line_len = 0;
  // Reading the request line consumes it; the header lines stay buffered for the steps below.
  char* line = evbuffer_readln(input, &line_len, EVBUFFER_EOL_CRLF);
  if (line == nullptr || line_len == 0) {
    std::free(line);
    Drop(ctx, "error HTTP request");
    return true;
  }
  // The line is masked before logging, and the log shows at most 80 characters of it.
  const std::string shown = LineForLog(line);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[%p] Detected the proxy reuqest line: %.*s..., app_data_left=%ld",
             static_cast<void*>(ctx), 80, shown.c_str(),
             static_cast<long>(evbuffer_get_length(input)));
  hv_tap_ctx_new_http_request(ctx);
  const bool parsed = hv_http_request_parse_line(ctx->http_request, line, code);
  std::free(line);
  if (!parsed) {
    Drop(ctx, "error HTTP request");
    return true;
  }
  HV_HTTP_REQUEST* request = ctx->http_request;
  if (NamesOwnPort(ctx, request)) {
    Drop(ctx, "error HTTP request");
    return true;
  }
  // A request with two Host lines is refused with 400, in the request's own HTTP version, before
  // any Host value is used.
  if (HasTwoHosts(input)) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[%p] Refused a request with more than one Host",
               static_cast<void*>(ctx));
    char answer[160];
    const int n = std::snprintf(answer, sizeof(answer),
                                "HTTP/%d.%d 400 Bad Request\r\nServer: LibHalvaron\r\n"
                                "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                request->major, request->minor);
    if (ctx->app_bev != nullptr) bufferevent_disable(ctx->app_bev, EV_READ);
    evbuffer_drain(input, evbuffer_get_length(input));
    hv_tap_app_write(ctx, answer, size_t(n));
    ctxmgr->DropTapGraceful(ctx, 0);
    return true;
  }
  HVHttpHeaders headers;
  HVHttpHeaders extra;
  bool have_headers = false;
  // An origin-form request takes its host from the Host header, except for paths starting with
  // "/_". Their host stays empty, which IsLoopbackHost counts as local.
  const bool inner_path = request->path != nullptr && strncmp(request->path, "/_", 2) == 0;
  if ((request->host == nullptr || *request->host == '\0') && !inner_path) {
    ParseHeaders(input, &headers);
    have_headers = true;
    if (HV_HTTP_HEADER_ITEM* host = headers.Find("Host")) {
      TakeHostHeader(request, host->value, (ctx->flags & HV_TAP_FLAG_SSL) != 0);
    }
  }
  if (IsLoopbackHost(request->host)) {
    if (request->path != nullptr && strncmp(request->path, "/_proxy/", 8) == 0) {
      // A "/_proxy/" request is prepared here, with its extra headers gathered in extra, then
      // proxied below like any other.
      if (!PrepareReverseProxy(ctx, &extra)) {
        Drop(ctx, "reverse proxy fail");
        return true;
      }
    } else {
      // Any other local request goes to the HTTP handler with its header lines still in input.
      ctx->mode = HV_TAP_MODE_JRPC;
      HVTapDock* dock = HVTapDock::Instance();
      auto* httpd =
          dock != nullptr ? dock->HandlerAs<HVTapTunnelHTTPD>(HVDockSlot::kHttpd) : nullptr;
      if (httpd == nullptr) {
        Drop(ctx, "no handler");
      } else {
        httpd->AcceptRequest(ctx, input);
      }
      return true;
    }
  } else if ((hv_tap_proxy_options() & HV_PROXY_OPT_NO_HTTP) != 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[%p] is not a HTTP-Proxy request, should be droped",
               static_cast<void*>(ctx));
    Drop(ctx, "error HTTP-Proxy request format");
    return true;
  }
  // Remote hosts and prepared reverse-proxy requests are passed on together with the headers
  // parsed so far.
  ProxyRequest(ctx, input, &headers, have_headers, &extra);
  return true;
}

void HVTapHubProxy::ProxyRequest(HV_TAP_CTX* ctx, evbuffer* input, HVHttpHeaders* headers,
                                 bool have_headers, const HVHttpHeaders* extra) {
  HV_HTTP_REQUEST* request = ctx->http_request;
  uint32_t svcid = 0;
  const bool tunnel_method = request->method_code == HV_HTTP_METHOD_CONNECT ||
                             request->method_code == HV_HTTP_METHOD_HVCONN;
  // CONNECT and HVCONN skip the head rewrite, so their headers are parsed here if DetectHTTP has
  // not done so, for the Proxy-Authorization check below.
  if (tunnel_method && !have_headers) ParseHeaders(input, headers);
  // Other methods have their head rewritten in input. A head that carries both Transfer-Encoding
  // and Content-Length is refused with 400.
  if (!tunnel_method &&
      RewriteRequestHead(input, request, extra, headers) == HVHeadRewrite::kAmbiguousLength) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[%p] Refused a request with both Transfer-Encoding and Content-Length",
               static_cast<void*>(ctx));
    char answer[160];
    const int n = std::snprintf(answer, sizeof(answer),
                                "HTTP/%d.%d 400 Bad Request\r\nServer: LibHalvaron\r\n"
                                "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                request->major, request->minor);
    if (ctx->app_bev != nullptr) bufferevent_disable(ctx->app_bev, EV_READ);
    hv_tap_app_write(ctx, answer, size_t(n));
    ctxmgr->DropTapGraceful(ctx, 0);
    return;
  }
  if (request->method_code == HV_HTTP_METHOD_CONNECT) {
    // The head only: bytes the client sent behind it follow the answer to the destination.
    evbuffer_drain(input, HeadLength(input));
    // A scheme starting with "ssl" marks the connection SSL; "sslsmx" also selects the SMX kind.
    if (strncasecmp(request->scheme, "ssl", 3) == 0) ctx->flags |= HV_TAP_FLAG_SSL;
    if (strcasecmp(request->scheme, "sslsmx") == 0) {
      hv_tap_ctx_set_ssl_kind(ctx, HV_TAP_SSL_KIND_SMX);
    }
  } else if (request->method_code == HV_HTTP_METHOD_HVCONN) {
    evbuffer_drain(input, HeadLength(input));
    // Example: path "/42" gives svcid 42, and a path shorter than two characters leaves 0.
    if (request->path != nullptr && strlen(request->path) >= 2) {
      svcid = static_cast<uint32_t>(std::strtoul(request->path + 1, nullptr, 10));
    }
  }
  // The bypass bits are cleared so that only the authentication check below can set them.
  ctx->flags &= static_cast<uint16_t>(~HV_TAP_FLAG_BYPASS_MASK);
  const uint8_t options = hv_tap_proxy_options();
  if (ctx->no_proxy_auth == 0 && request->method_code != HV_HTTP_METHOD_HVCONN &&
      (options & HV_PROXY_OPT_AUTH) != 0) {
    // Authentication is skipped for connections marked no_proxy_auth, for HVCONN, and when the
    // policy asks for none. The header must equal the session's expected credentials exactly; with
    // no session, the expected text is empty.
    HV_HTTP_HEADER_ITEM* given = headers->Find("Proxy-Authorization");
    std::string expected;
    if (HVSession* session = g_hv_session)
      session->GetProxyCredentials(nullptr, nullptr, &expected);
    if (given == nullptr || expected != given->value) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
                 "[%p] perform Proxy-Authorization failed, Will response code 401/407",
                 static_cast<void*>(ctx));
      // With NO_BYPASS, the client gets 407 with a Basic challenge when it sent no credentials, or
      // 401 when they were wrong. The connection is then refused for kHVTapRefusedSeconds.
      if ((options & HV_PROXY_OPT_NO_BYPASS) != 0) {
        char answer[512];
        const int n = std::snprintf(
            answer, sizeof(answer),
            "HTTP/%d.%d %d %s\r\n%sServer: LibHalvaron\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n",
            request->major, request->minor, given == nullptr ? 407 : 401,
            given == nullptr ? "Proxy Authentication Required" : "Unauthorized",
            given == nullptr ? "Proxy-Authenticate: Basic realm=\"Access to the internal site\"\r\n"
                             : "");
        hv_tap_app_write(ctx, answer, size_t(n));
        hv_tap_ctx_refuse(ctx, kHVTapRefusedSeconds);
        return;
      }
      // Otherwise a failed check does not stop the request: a TCP bypass is written into the
      // flags' bypass bits, and ProxyPassHost then uses ConnectHost instead of ConnectRemote.
      ctx->flags |= static_cast<uint16_t>(HV_TAP_BYPASS_TCP << 2);
    }
  }
  if (!ProxyPassHost(ctx, request->host, request->port, svcid)) Drop(ctx, "error HTTP request");
}

bool HVTapHubProxy::ProxyPassHost(HV_TAP_CTX* ctx, const char* host, uint16_t port,
                                  uint32_t svcid) {
  // The proxy handler becomes the owner before either connect. Without one the call returns false,
  // and every caller shown then drops the connection.
  const uint16_t bypass = hv_tap_ctx_bypass(ctx);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "%s[%p] dst=%s_%d, bypass=%d(0:none,1:tcp,2:ssl), svcid=%d",
             "HVTapHubProxy::ProxyPassHost", static_cast<void*>(ctx), host != nullptr ? host : "",
             int(port), int(bypass), int(svcid));
  HVTapDock* dock = HVTapDock::Instance();
  auto* proxy = dock != nullptr ? dock->HandlerAs<HVTapTunnelProxy>(HVDockSlot::kProxy) : nullptr;
  if (proxy == nullptr) return false;
  ctx->owner = proxy;
  if (bypass != HV_TAP_BYPASS_NONE) return proxy->ConnectHost(ctx, host, port, nullptr, 0);
  return proxy->ConnectRemote(ctx, host, port, svcid);
}
