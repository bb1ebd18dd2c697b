/*
 * Serves the plain HTTP requests that local programs send to the core port. A handed-over context
 * first has its head parsed. Its body is then collected up to the declared length, under timers
 * and a shared hold. Each request is then routed by path prefix to a command, the text cache, a
 * gateway message, the PAC scripts, a name lookup or the registered route table. The context's
 * stage moves from 0 to kStageHead to kStageHandled, and OnTapAppRead branches on it. Replies
 * answered later (kLater) arrive through OnMessageReply or OnTapDnsResolved, which write the reply
 * and arm a linger timer.
 */
#include "core/engine/cmd/hv_tap_tunnel_httpd.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/ctx/hv_tap_access.h"
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_port_guard.h"
#include "core/engine/hv_engine_hooks.h"
#include "core/engine/session/hv_session.h"
#include "core/net/hv_http_msg.h"
#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"

namespace {

// The address of a name from the session's own host table while a user is online, else from
// the DNS cache; never from the network (this is the core thread).
bool LookupName(const std::string& host, uint16_t port, std::string* ip) {
  // While the session is online, a miss in its host table returns false; the DNS cache is
  // consulted only when there is no online session.
  HVSession* session = g_hv_session;
  if (session != nullptr && session->Online()) {
    HV_IP_ADDR address{};
    char text[64] = {};
    if (!session->LookupIPHostPair(address, host.c_str(), text, sizeof(text))) return false;
    *ip = text;
    return true;
  }
  sockaddr_in6 sa{};
  // A result of zero or less counts as a miss; the current time is passed along with the name and
  // port.
  if (HVNetDNS::LookupCache(host.c_str(), port, reinterpret_cast<sockaddr*>(&sa),
                            HVSystem::NowMills()) <= 0) {
    return false;
  }
  char text[64] = {};
  hv_sockaddr_ntop(reinterpret_cast<const sockaddr*>(&sa), text, sizeof(text), false);
  *ip = text;
  return true;
}

constexpr uint8_t kStageHead = 6;        // the head is read; the body may follow
constexpr uint8_t kStageHandled = 0x7F;  // answered, or the answer is on its way
// The head timer is re-armed on every read that still lacks the full head, whereas the body timer
// is armed once, when the head ends.
constexpr int kHeadSeconds = 10;
constexpr int kBodySeconds = 10;
constexpr int kLookupSeconds = 30;
constexpr int kLingerSeconds = 5;
constexpr const char* kJsonType = "application/json; charset=UTF-8";
constexpr const char* kPacType = "application/x-ns-proxy-autoconfig";
constexpr const char* kNotFoundPage =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";
constexpr size_t kControlPrefix = 16;  // "/_inner/control/" and "/_inner/message/"

// The message tunnel's own failure reply, for a request it could not even start.
constexpr const char* kMessageRefused =
    "{\"data\": {}, \"errcode\": \"268435455\", \"errmsg\": \"The request could not start\"}";

// Register cuts the name to 31 characters and the description to 63.
struct HV_HTTPD_ROUTE {
  std::string name;
  std::string description;
  HVHttpdRouter::Handler handler;
};

// Both the mutex and the table are allocated once and never destroyed, so they stay usable during
// static destruction.
std::mutex& RoutesMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<HV_HTTPD_ROUTE>& Routes() {
  static auto* routes = new std::vector<HV_HTTPD_ROUTE>();
  return *routes;
}

// Any status other than the five listed, for example 302 from a route handler, is written with the
// 500 line.
const char* StatusLine(int status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK\r\n";
    case 403:
      return "HTTP/1.1 403 Forbidden\r\n";
    case 404:
      return "HTTP/1.1 404 Not Found\r\n";
    case 413:
      return "HTTP/1.1 413 Content Too Large\r\n";
    case 503:
      return "HTTP/1.1 503 Service Unavailable\r\n";
    default:
      return "HTTP/1.1 500 Server Internal Error\r\n";
  }
}

const char* PathOf(const HV_TAP_CTX* ctx) {
  const HV_HTTP_REQUEST* request = ctx->http_request;
  return request != nullptr && request->path != nullptr ? request->path : "/";
}

// The command's name after the path's prefix; empty for a path no longer than the prefix (a
// context without a request has the path "/").
std::string CommandName(const HV_TAP_CTX* ctx) {
  // For example, "/_inner/control/get_state" (25 characters) gives "get_state", and
  // "/_inner/message/" alone gives an empty name.
  const std::string_view path = PathOf(ctx);
  return path.size() > kControlPrefix ? std::string(path.substr(kControlPrefix)) : std::string();
}

// False without a request record, so a context with no parsed request line never matches a method.
bool IsMethod(const HV_TAP_CTX* ctx, const char* method) {
  return ctx->http_request != nullptr && strcmp(ctx->http_request->method, method) == 0;
}

// The request body as a text (the upload buffer is zero-terminated); null when there is none.
const char* BodyText(const HV_TAP_CTX* ctx) {
  // A declared body of zero bytes also yields null, so commands receive no parameter text.
  return ctx->upload != nullptr && ctx->upload_len > 0 ? reinterpret_cast<const char*>(ctx->upload)
                                                       : nullptr;
}

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The paths whose requests carry parameters in their body; every other path takes none.
bool TakesBody(const HV_TAP_CTX* ctx) {
  // OPTIONS never takes a body, so a preflight that declares any length is refused with 413 in
  // ReadHead.
  const char* path = PathOf(ctx);
  return !IsMethod(ctx, "OPTIONS") &&
         (StartsWith(path, "/_inner/control/") || StartsWith(path, "/_inner/cache/") ||
          StartsWith(path, "/_inner/message/") || StartsWith(path, "/_tool/nslookup"));
}

}  // namespace

void HVHttpdRouter::Register(const char* name, Handler handler, const char* description) {
  // A null name registers under the empty key.
  const std::string key(name != nullptr ? name : "", 0, 31);
  std::lock_guard<std::mutex> lock(RoutesMutex());
  auto& routes = Routes();
  // Removing every case-insensitive match first keeps at most one entry per name; re-registering a
  // name moves it to the end of the dispatch order.
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const HV_HTTPD_ROUTE& r) {
                                return strcasecmp(r.name.c_str(), key.c_str()) == 0;
                              }),
               routes.end());
  if (!handler) return;
  routes.push_back(
      {key, std::string(description != nullptr ? description : "", 0, 63), std::move(handler)});
}

int HVHttpdRouter::Dispatch(HV_HTTPD_REQUEST* request) {
  // The handlers are copied under the lock and called outside it, so a handler may call Register
  // without deadlocking on RoutesMutex.
  std::vector<Handler> handlers;
  {
    std::lock_guard<std::mutex> lock(RoutesMutex());
    for (const HV_HTTPD_ROUTE& route : Routes()) handlers.push_back(route.handler);
  }
  for (const Handler& handler : handlers) {
    const int status = handler(request);
    if (status != 0) return status;
  }
  return 0;
}

int HVHttpdRouter::DispatchOr404(HV_HTTPD_REQUEST* request) {
  const int status = Dispatch(request);
  return status != 0 ? status : 404;
}

HVTapTunnelHTTPD::HVTapTunnelHTTPD() {
  SetName("HVTapTunnelHTTPD");
  // Gateway replies started by Message come back to OnMessageReply on this object.
  functor_.Set(this, &HVTapTunnelHTTPD::OnMessageReply);
}

void HVTapTunnelHTTPD::AcceptRequest(HV_TAP_CTX* ctx, evbuffer* input) {
  // Stage 0 makes OnTapAppRead parse the head first; upload_pos 0 means no body is expected yet.
  ctx->owner = this;
  ctx->stage = 0;
  ctx->upload_pos = 0;
  OnTapAppRead(ctx, input, evbuffer_get_length(input));
}

bool HVTapTunnelHTTPD::ReadHead(HV_TAP_CTX* ctx, evbuffer* input, bool* explicit_length) {
  // At most one byte past HV_HTTPD_HEAD_MAX is made contiguous; on an empty buffer pullup may give
  // null, which becomes an empty view.
  const size_t look = std::min(evbuffer_get_length(input), HV_HTTPD_HEAD_MAX + 1);
  const auto* text = reinterpret_cast<const char*>(evbuffer_pullup(input, ev_ssize_t(look)));
  HV_TAP_HTTPD_HEAD head;
  size_t used = 0;
  const HVHttpdHeadResult result =
      hv_httpd_parse_head(std::string_view(text != nullptr ? text : "", look), &head, &used);
  switch (result) {
    case HVHttpdHeadResult::kNeedMore:
      // A client that sends nothing more is dropped by the timer ("ontimer").
      hv_tap_ctx_set_timer(ctx, kHeadSeconds, 0);
      return false;
    case HVHttpdHeadResult::kTooLarge:
      ctxmgr->DropTap(ctx, "[httpd]request head too large");
      return false;
    case HVHttpdHeadResult::kBadLength:
      ctxmgr->DropTap(ctx, "[httpd]bad Content-Length");
      return false;
    case HVHttpdHeadResult::kBodyTooLarge:
      // An over-long body gets a 413 reply before closing, whereas a malformed or over-long head
      // is dropped with no reply.
      Refuse(ctx, input, 413, head.content_length);
      return false;
    case HVHttpdHeadResult::kComplete:
      break;
  }
  // Only the head's bytes are drained; any body bytes that came with it stay in input for
  // OnTapAppRead.
  evbuffer_drain(input, used);
  ctx->stage = kStageHead;
  if (ctx->http_request != nullptr && !head.user_agent.empty()) {
    std::free(ctx->http_request->user_agent);
    ctx->http_request->user_agent = strdup(head.user_agent.c_str());
  }
  const char* path = PathOf(ctx);
  // Only this user's programs (and root's) drive the core; other accounts are dropped.
  if (hv_httpd_is_inner_path(path) && !hv_tap_ctx_peer_allowed(ctx, "an inner HTTP path")) {
    ctxmgr->DropTap(ctx, "[httpd]peer refused");
    return false;
  }
  // A CORS preflight to an inner path gets 403 here, so the OPTIONS answer in HandleRequest is
  // only reached on the script and other paths.
  if (hv_httpd_is_inner_path(path) &&
      (!hv_httpd_head_allows_inner(head) || IsMethod(ctx, "OPTIONS"))) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[%p][httpd] Refused %s: inner paths serve no web page (host=%s, origin=%s, "
               "fetch_site=%s)",
               static_cast<void*>(ctx), path, head.host.c_str(), head.has_origin ? "yes" : "no",
               head.fetch_site.c_str());
    static const char kForbidden[] = "Forbidden\n";
    WriteResponse(ctx, 403, "text/plain; charset=utf-8", kForbidden, sizeof(kForbidden) - 1, {},
                  false);
    // Marking the context handled before draining makes any later read drain and ignore its input.
    ctx->stage = kStageHandled;
    evbuffer_drain(input, evbuffer_get_length(input));
    ctxmgr->DropTapGraceful(ctx, 0);
    return false;
  }
  // Paths outside TakesBody must declare no body; for example, "GET /pac" with "Content-Length: 5"
  // is answered 413.
  if (head.content_length > (TakesBody(ctx) ? hv_tap_port_body_max() : 0)) {
    Refuse(ctx, input, 413, head.content_length);
    return false;
  }
  // What many slow bodies may hold together is bounded too.
  if (!hv_tap_ctx_hold(ctx, size_t(head.content_length))) {
    Refuse(ctx, input, 503, head.content_length);
    return false;
  }
  // upload_pos holds the expected total and upload_len counts what has arrived; the upload buffer
  // is sized to the total before any byte is copied.
  ctx->upload_pos = static_cast<uint32_t>(head.content_length);
  hv_tap_ctx_set_upload(ctx, ctx->upload_pos, nullptr);
  ctx->upload_len = 0;
  *explicit_length = head.has_length;
  return true;
}

void HVTapTunnelHTTPD::Refuse(HV_TAP_CTX* ctx, evbuffer* input, int status, uint64_t length) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[%p][httpd] Refused a body of %llu bytes for %s: %d",
             static_cast<void*>(ctx), static_cast<unsigned long long>(length), PathOf(ctx), status);
  WriteResponse(ctx, status, "text/plain; charset=utf-8", nullptr, 0, {}, false);
  ctx->stage = kStageHandled;
  // Reading is turned off so that the rest of a refused body is not delivered while the reply
  // drains.
  if (ctx->app_bev != nullptr) bufferevent_disable(ctx->app_bev, EV_READ);
  evbuffer_drain(input, evbuffer_get_length(input));
  ctxmgr->DropTapGraceful(ctx, 0);
}

bool HVTapTunnelHTTPD::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  if (ctx->stage == kStageHandled) {
    // One request per connection: anything after it is not read.
    evbuffer_drain(input, evbuffer_get_length(input));
    return false;
  }
  bool explicit_length = false;
  // Head not yet read: the old timer is cancelled, and ReadHead re-arms one if it must wait.
  if (ctx->stage != kStageHead) {
    hv_tap_ctx_set_timer(ctx, 0, 0);
    if (!ReadHead(ctx, input, &explicit_length)) return false;
    // The body's time counts from the head's end: bytes that trickle in do not extend it.
    hv_tap_ctx_set_timer(ctx, kBodySeconds, 0);
  }
  const size_t avail = evbuffer_get_length(input);
  if (ctx->upload_pos != 0) {
    // Only the missing bytes are copied; for example, with 100 declared, 40 held and 90 available,
    // 60 are taken and the other 30 are drained below.
    const size_t take = std::min<size_t>(avail, ctx->upload_pos - ctx->upload_len);
    evbuffer_remove(input, ctx->upload + ctx->upload_len, take);
    ctx->upload_len += static_cast<uint32_t>(take);
  } else if (avail > 0 && !explicit_length) {
    // No length given: the body is what came with the head.
    hv_tap_ctx_set_upload(ctx, avail, evbuffer_pullup(input, ev_ssize_t(avail)));
  }
  // Whatever is left, including any pipelined request, is discarded.
  evbuffer_drain(input, evbuffer_get_length(input));
  // A body that stops arriving is not waited for without end (the timer above).
  if (ctx->upload_len < ctx->upload_pos) return false;
  hv_tap_ctx_set_timer(ctx, 0, 0);
  hv_tap_ctx_release_hold(ctx);
  ctx->stage = kStageHandled;
  // kLater leaves the connection open for the reply that is written later; any other status has
  // its reply queued already, so the connection closes gracefully.
  if (HandleRequest(ctx) != kLater) ctxmgr->DropTapGraceful(ctx, 0);
  return false;
}

int HVTapTunnelHTTPD::HandleRequest(HV_TAP_CTX* ctx) {
  const char* path = PathOf(ctx);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[%p][httpd] Received a request: url=%s, formdata_len=%u", static_cast<void*>(ctx),
             path, static_cast<unsigned>(ctx->upload_len));
  // The query is parsed from a writable copy of the path, and the copy lives until the method
  // returns.
  std::string copy = path;
  HV_HTTP_QUERY query{};
  hv_http_query_parse(&query, copy.data());
  const bool inner = hv_httpd_is_inner_path(path);
  // Answered with CORS headers and an empty body; no route runs.
  if (IsMethod(ctx, "OPTIONS")) {
    const std::map<std::string, std::string> cors = {
        {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With"},
        {"Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, OPTIONS"},
        {"Access-Control-Max-Age", "1000"}};
    WriteResponse(ctx, 200, "application/octet-stream", nullptr, 0, cors, true);
    return 200;
  }
  std::string body;
  std::string routed_type;
  // An empty type is turned into the JSON type just before writing.
  const char* type = "";
  int status = 200;
  if (StartsWith(path, "/_inner/control/")) {
    status = Control(ctx, body);
  } else if (StartsWith(path, "/_inner/cache/")) {
    status = Cache(ctx, query, body);
  } else if (StartsWith(path, "/_inner/message/")) {
    status = Message(ctx);
  } else if (StartsWith(path, "/get_pac") || StartsWith(path, "/pac")) {
    HVCmdParser::Execute(body, "get_pac", BodyText(ctx));
    type = kPacType;
  } else if (StartsWith(path, "/get_trust_pac")) {
    status = TrustPac(query, body);
    type = kPacType;
  } else if (StartsWith(path, "/_tool/nslookup")) {
    status = NsLookup(ctx, body, &type);
  } else {
    HV_HTTPD_REQUEST request{ctx, ctx->http_request, &query, {}, {}};
    status = HVHttpdRouter::Dispatch(&request);
    // Either a 0 or a 404 from the route table gives the built-in 404 page, and any body the
    // handler prepared is dropped.
    if (status == 0 || status == 404) {
      status = 404;
      body = kNotFoundPage;
      type = "text/html; charset=utf-8";
    } else {
      body = std::move(request.body);
      routed_type = std::move(request.content_type);
      // routed_type owns the text that type points to until the reply is written.
      type = routed_type.c_str();
    }
  }
  // Nothing is written here for kLater; this includes a route handler that returns 206.
  if (status == kLater) return kLater;
  if (*type == '\0') type = kJsonType;
  // The wildcard origin header is added only for non-inner paths.
  WriteResponse(ctx, status, type, body.data(), body.size(), {}, !inner);
  return status;
}

int HVTapTunnelHTTPD::Control(HV_TAP_CTX* ctx, std::string& body) {
  const std::string name = CommandName(ctx);
  HVCmdParser::Execute(body, name.c_str(), BodyText(ctx));
  // A command may have dropped this very connection ("sys_drop_tunnel" on its own port).
  if (ctx->owner != this || ctx->app_bev == nullptr) return kLater;
  return 200;
}

int HVTapTunnelHTTPD::Cache(HV_TAP_CTX* ctx, const HV_HTTP_QUERY& query, std::string& body) {
  const std::string key = hv_http_query_get(&query, "key");
  const std::string action = hv_http_query_get(&query, "action");
  auto found = cache_.find(key);
  if (action == "set") {
    const size_t old = found != cache_.end() ? found->second.size() : 0;
    // The cache's total after replacing the old value must stay within kCacheBytesMax; a refused
    // set answers 500 and keeps the old value.
    if (cache_bytes_ - old + ctx->upload_len > kCacheBytesMax) return 500;
    const char* data = BodyText(ctx);
    // Without a body the key is set to an empty value.
    cache_[key].assign(data != nullptr ? data : "", ctx->upload_len);
    cache_bytes_ = cache_bytes_ - old + ctx->upload_len;
    return 200;
  }
  if (action == "get") {
    // A missing key still answers 200, with an empty body.
    if (found != cache_.end()) body = found->second;
    return 200;
  }
  // A DELETE request deletes even without action=del, unless the action is set or get, which are
  // checked first.
  if (action == "del" || IsMethod(ctx, "DELETE")) {
    if (found != cache_.end()) {
      cache_bytes_ -= found->second.size();
      cache_.erase(found);
    }
    return 200;
  }
  if (action == "clear") {
    cache_.clear();
    cache_bytes_ = 0;
    return 200;
  }
  // Any other action, or none, answers 404.
  return 404;
}

int HVTapTunnelHTTPD::Message(HV_TAP_CTX* ctx) {
  const std::string name = CommandName(ctx);
  const char* json = BodyText(ctx);
  // The context becomes the gateway message's; its reply comes back through the functor.
  if (hv_engine_perform_json_request(name.c_str(), json != nullptr ? json : "{}", &functor_, ctx) !=
      nullptr) {
    return kLater;
  }
  // On a failed start a freed or disconnected context gets nothing written, and kLater prevents a
  // second drop; otherwise ownership is taken back and the fixed failure JSON is sent.
  if (ctx->mode == HV_TAP_MODE_FREE || ctx->app_bev == nullptr) return kLater;
  ctx->owner = this;
  WriteResponse(ctx, 200, kJsonType, kMessageRefused, strlen(kMessageRefused), {}, false);
  return 200;
}

int HVTapTunnelHTTPD::NsLookup(HV_TAP_CTX* ctx, std::string& body, const char** type) {
  *type = kJsonType;
  HVJSON request;
  std::string error;
  const char* text = BodyText(ctx);
  // A missing or malformed body, or no DNS base, answers 200 with an empty JSON body.
  if (text == nullptr || !hv_json_parse_text(request, text, error) || dns_base == nullptr) {
    return 200;
  }
  const std::string host = hv_json_get_str(request, "hostname");
  if (host.empty()) return 200;
  const auto port = static_cast<uint16_t>(hv_json_get_int(request, "port", 80));
  std::string ip;
  if (!LookupName(host, port, &ip)) {
    // The name is kept on the context so that OnTapDnsResolved can put it in the reply and the DNS
    // cache.
    std::free(ctx->vpn_host);
    ctx->vpn_host = strdup(host.c_str());
    if (AsyncResolve(ctx, host.c_str(), port) != nullptr) {
      // The lookup timer bounds how long the connection waits for the answer.
      hv_tap_ctx_set_timer(ctx, kLookupSeconds, 0);
      return kLater;
    }
    HVJSONObject failed{{"hostname", host}, {"errcode", 1}};
    body = hv_json_dump(HVJSON(std::move(failed)));
    return 200;
  }
  HVJSONObject found{{"hostname", host}, {"ip", ip}};
  body = hv_json_dump(HVJSON(std::move(found)));
  return 200;
}

int HVTapTunnelHTTPD::TrustPac(const HV_HTTP_QUERY& query, std::string& body) {
  HVJSONObject params;
  // Every named query pair becomes a string parameter, and a repeated name keeps its last value;
  // for example, "?a=1&a=2" gives {"a":"2"}.
  for (uint64_t i = 0; i < query.count; ++i) {
    const HV_HTTP_QUERY_PAIR& pair = query.pairs[i];
    if (pair.name == nullptr || *pair.name == '\0') continue;
    params[pair.name] = pair.value != nullptr ? pair.value : "";
  }
  const std::string text = hv_json_dump(HVJSON(std::move(params)));
  HVCmdParser::Execute(body, "get_trust_pac", text.c_str());
  return 200;
}

void HVTapTunnelHTTPD::OnTapDnsResolved(HV_TAP_CTX* ctx, const sockaddr* addr, int addr_len,
                                        const char* ip, const char* host) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "HVTapTunnelHTTPD::OnTapDnsResolved[%p] %s %s",
             static_cast<void*>(ctx), host != nullptr ? host : "", ip != nullptr ? ip : "");
  const char* name = ctx->vpn_host != nullptr ? ctx->vpn_host : "";
  HVJSONObject reply{{"hostname", name}};
  // A successful lookup is stored in the DNS cache under the requested name, so the next nslookup
  // of it is answered at once by LookupName.
  if (addr_len != 0 && addr != nullptr) {
    HVNetDNS::PutCache(name, addr);
    reply["ip"] = ip != nullptr ? ip : "";
  } else {
    reply["errcode"] = 1;
  }
  const std::string text = hv_json_dump(HVJSON(std::move(reply)));
  WriteResponse(ctx, 200, kJsonType, text.data(), text.size(), {}, false);
  hv_tap_ctx_set_timer(ctx, kLingerSeconds, 0);
}

void HVTapTunnelHTTPD::OnMessageReply(HV_TAP_CTX* ctx, int, const char* json) {
  // A reply delivered while the context is being dropped has nowhere to go.
  if (ctx == nullptr || ctx->mode == HV_TAP_MODE_FREE || ctx->mode == HV_TAP_MODE_DROPPING) {
    return;
  }
  // Taking ownership and marking the context handled makes any further input drain without being
  // parsed.
  ctx->owner = this;
  ctx->stage = kStageHandled;
  const char* text = json != nullptr ? json : "";
  WriteResponse(ctx, 200, kJsonType, text, strlen(text), {}, false);
  hv_tap_ctx_set_timer(ctx, kLingerSeconds, 0);
}

void HVTapTunnelHTTPD::WriteResponse(HV_TAP_CTX* ctx, int status, const char* content_type,
                                     const void* body, size_t length,
                                     const std::map<std::string, std::string>& extra, bool cors) {
  // There is no reply without a live bufferevent; callers still go on to set their stage or timer.
  if (ctx == nullptr || ctx->app_bev == nullptr) return;
  std::string head = StatusLine(status);
  char line[256];
  std::snprintf(
      line, sizeof(line),
      "Server: Halvaron\r\nContent-type: %s\r\nContent-Length: %ld\r\n"
      "Cache-Control: no-cache\r\n",
      content_type != nullptr && *content_type != '\0' ? content_type : "text/html; charset=UTF-8",
      static_cast<long>(length));
  head += line;
  if (cors) head += "Access-Control-Allow-Origin: *\r\n";
  // Extra headers go out in the map's key order.
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  head += "Connection: Close\r\n\r\n";
  evbuffer* out = bufferevent_get_output(ctx->app_bev);
  evbuffer_add(out, head.data(), head.size());
  if (length > 0) evbuffer_add(out, body, length);
  // The flush pushes the reply out at once rather than waiting for the next write event.
  bufferevent_flush(ctx->app_bev, EV_WRITE, BEV_FLUSH);
}
