/*
 * Serves the local VPN-service API on top of the JSON-RPC server base. OnHttpRequest sends the
 * JSON-RPC prefix to the base, answers /ping itself and passes the two inner routes to ServeInner.
 * ServeInner checks callers with CallerAllowed, records the last login under last_mu_ and posts
 * the login or logout notification. For the status request, StatusResult uses the port setting, a
 * loopback connect, the core's session info and the bridge's hooks. The process's one service
 * lives in g_service, created and switched under g_service_mu, and the trusted-hosts provider is
 * shared process-wide under its own mutex.
 */
#include "app/control/service/hvx_vpn_service.h"

#include <event2/buffer.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "app/control/login/hvx_auth_record.h"
#include "app/control/service/hvx_vpn_service_request.h"
#include "app/control/session/hvx_halvar.h"
#include "client/kits/hv_notification_center.h"
#include "core/login/hv_broker_entry.h"
#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_robot.h"
#include "core/runtime/hv_settings.h"

std::atomic<HVXVPNServiceHook> hv_vpnservice_status_callback{nullptr};
std::atomic<HVXVPNServiceHook> hv_vpnservice_errcode_callback{nullptr};

int hv_vpnservice_status() {
  const HVXVPNServiceHook hook = hv_vpnservice_status_callback.load();
  // An unset hook reads as 0, the logged-out status.
  return hook != nullptr ? hook() : 0;
}

int hv_vpnservice_errcode() {
  const HVXVPNServiceHook hook = hv_vpnservice_errcode_callback.load();
  return hook != nullptr ? hook() : 0;
}

namespace {

constexpr int kWhoamiOffline = 0x0404;  // low half of "session ended" and "nobody online"
constexpr int kStatusLoggingIn = 1;
constexpr int kStatusFailed = 3;

std::mutex g_provider_mu;
// Set by setTrustedHostsProvider on any thread and read by CallerAllowed on workers, so both go
// through g_provider_mu.
std::function<std::vector<std::string>()> g_provider;

HVRobotT<HVXVPNService> g_service;
std::mutex g_service_mu;

// Only ASCII letters are lowered, whatever the locale: "LogIn" gives "login".
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  // Empty items are skipped and spaces stay part of an item: "a,,b," gives {"a", "b"}.
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

HVJSON Error(int code, const char* message) {
  HVJSONObject error;
  error["code"] = code;
  error["message"] = message;
  return HVJSON(std::move(error));
}

// The port text as a decimal integer; 0 when empty or not a number.
int PortNumber(const std::string& text) {
  // At most nine digits are taken, which keeps atoi inside an int: "443" gives 443, while "" and
  // "4a3" give 0.
  if (text.empty() || text.size() > 9) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  return atoi(text.c_str());
}

void WriteReply(HVHttpdTask* task, const HVJSONObject& reply, const std::string& callback) {
  std::string body = hv_json_dump(HVJSON(reply));
  // Only a plain function name is echoed in front of the reply; anything else gets plain JSON.
  if (!callback.empty() && hv_jsonrpc_callback_ok(callback)) {
    body = callback + "(" + body + ")";
    task->SetHeader("Content-Type", "application/javascript");
  } else {
    task->SetHeader("Content-Type", "application/json; charset=UTF-8");
  }
  evbuffer_add(task->body, body.data(), body.size());
}

}  // namespace

HVXVPNService::HVXVPNService(uint16_t extra_low, uint16_t extra_high)
    : HVJsonRpcServer("/api/v1/vpnservice", 0, extra_low, extra_high), log_("vpnops", "[vpnsvc]") {
  // CallerAllowed needs the socket owner's uid, and it refuses any caller whose peer_uid is not
  // this process's uid.
  lookup_peer_uid = true;
  method_handler = [this](const std::string& method, const HVJSON& params, HVJSONObject& result,
                          HVJSONObject& error) {
    return OnJsonRpcCall(method, params, result, error);
  };
}

HVXVPNService::~HVXVPNService() {
  // Handlers use this object's members: no worker may run once they start to go.
  Shutdown();
}

void HVXVPNService::Switch(bool on) {
  if (on) {
    log_.Info("Starting");
    Start();
    uint16_t bound = 0;
    // Start may return before the port is bound: ten tries 50 ms apart wait up to 0.5 s, and if
    // the port is still 0 the setting is left as it was.
    for (int i = 0; i < 10; ++i) {
      bound = port.load();
      if (bound != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (bound != 0) HVSettings::SetString(kHVXSettingVPNServicePort, std::to_string(bound));
  } else {
    log_.Info("Stoping");
    // The port is cleared before stopping, so a status request arriving meanwhile fails the
    // self-test at once.
    HVSettings::SetString(kHVXSettingVPNServicePort, "0");
    Stop();
  }
  HVLogging::Flush(0);
}

int HVXVPNService::OnHttpRequest(HVHttpdTask* task, const uint8_t* body, size_t length) {
  const std::string& target = task->uri;
  // An empty path_prefix turns the JSON-RPC route off. The compare with the prefix's length is a
  // prefix test, so a longer path under it also goes to the base.
  if (path_prefix[0] != 0 && target.compare(0, strlen(path_prefix), path_prefix) == 0) {
    return HVJsonRpcServer::OnHttpRequest(task, body, length);
  }
  // Exact match ignoring case: "/PING" is answered, "/ping?x" is not.
  if (strcasecmp(target.c_str(), "/ping") == 0) {
    task->SetHeader("Content-Type", "text/plain");
    evbuffer_add(task->body, "pong", 4);
    return 200;
  }
  // rfind at position 0 is a prefix test, and the "?" requires a query, so a bare route gets 404.
  if (target.rfind("/_inner/vpnservice?", 0) == 0 ||
      target.rfind("/_inner/v2/vpnservice?", 0) == 0) {
    return ServeInner(task);
  }
  return 0;
}

int HVXVPNService::OnJsonRpcCall(const std::string& method, const HVJSON&, HVJSONObject&,
                                 HVJSONObject&) {
  return method == "get_status" ? 0 : -1;
}

void HVXVPNService::setTrustedHostsProvider(std::function<std::vector<std::string>()> provider) {
  std::lock_guard<std::mutex> lock(g_provider_mu);
  g_provider = std::move(provider);
}

HVXVPNService::LastLogin HVXVPNService::lastLogin() const {
  std::lock_guard<std::mutex> lock(last_mu_);
  return last_;
}

bool HVXVPNService::CallerAllowed(HVHttpdTask* task, std::string* shown) {
  // Rebuilt on each request from the setting's comma list plus the provider's hosts, so changes to
  // either apply to the next request.
  std::vector<std::string> trusted =
      SplitList(HVSettings::GetString(kHVXSettingVPNServiceAllowedOrigins, ""));
  std::function<std::vector<std::string>()> provider;
  {
    std::lock_guard<std::mutex> lock(g_provider_mu);
    // The provider is copied under the lock and called outside it, so a slow provider does not
    // hold up setTrustedHostsProvider.
    provider = g_provider;
  }
  // Without a provider of the application's own, the saved login history is trusted.
  std::vector<std::string> hosts =
      provider ? provider() : hvx_vpnservice_history_hosts(*HVXAuthRecord::sharedRecord());
  for (std::string& host : hosts) trusted.push_back(std::move(host));
  const HVXVPNServiceCaller caller = hvx_vpnservice_caller(
      task->GetRequestHeader("Host"), task->GetRequestHeader("Origin"),
      task->GetRequestHeader("Referer"), task->GetRequestHeader("Sec-Fetch-Site"), trusted);
  // A page in the same browser runs as the user too: the origin decides for pages, the socket's
  // owner for other accounts of this machine.
  const bool own = task->peer_uid >= 0 && task->peer_uid == static_cast<int64_t>(geteuid());
  *shown = "origin " + caller.origin + ", uid " + std::to_string(task->peer_uid);
  // Both must hold: an allowed page served to another account is refused, and so is the user's own
  // process on a page that is not allowed.
  return caller.allowed && own;
}

int HVXVPNService::ServeInner(HVHttpdTask* task) {
  // The query holds the password: nothing of it is logged but the method's name.
  const std::string method = hv_httpd_get_param(&task->query, "method", "");
  const std::string callback = hv_httpd_get_param(&task->query, "callback", "");
  // Dispatch uses the lowered name, but the reply echoes the method as sent: "Login" is served as
  // login and answered with "Login".
  const std::string verb = AsciiLower(method);
  HVJSONObject reply;
  reply["jsonrpc"] = "2.0";
  reply["method"] = method;
  int status = 200;
  // Filled by CallerAllowed for the log lines; stays empty for methods that never call it.
  std::string shown;
  if (verb == "login" || verb == "logout") {
    // Not filled for a logout, so last_ then takes this struct's default host and user, with an
    // empty port.
    HVXVPNServiceLogin login;
    if (!CallerAllowed(task, &shown)) {
      log_.Warn("Refused %s: %s", verb.c_str(), shown.c_str());
      reply["error"] = Error(403, "origin not allowed");
      status = 403;
    } else if (verb == "login" && !hvx_vpnservice_login_params(&task->query, &login)) {
      log_.Warn("Refused login: a parameter is not UTF-8");
      reply["error"] = Error(400, "parameters must be UTF-8");
      status = 400;
    } else {
      log_.Info("Received %s: %s", verb.c_str(), shown.c_str());
      {
        std::lock_guard<std::mutex> lock(last_mu_);
        // Stored before the notification is posted, so a status request arriving during the post
        // already reports this host and user.
        last_ = LastLogin{login.host, verb == "login" ? login.port : "", login.user};
      }
      if (verb == "login") {
        HVJSONObject values;
        values["vpn_host"] = login.host;
        values["vpn_port"] = login.port;
        values["vpn_auth"] = login.auth;
        values["vpn_user"] = login.user;
        values["vpn_pass"] = login.pass;
        // The post runs the observers on this worker, and the reply is written only after they
        // return.
        HVNotificationCenter::defaultCenter().post(kHVXVPNServiceLoginNotify,
                                                   HVJSON(std::move(values)));
      } else {
        HVNotificationCenter::defaultCenter().post(kHVXVPNServiceLogoutNotify);
      }
      reply["error"] = Error(0, "ok");
      HVJSONObject ok;
      ok["ok"] = "ok";
      reply["result"] = HVJSON(std::move(ok));
    }
  } else if (verb == "status") {
    HVJSONObject result;
    // The status is not refused: CallerAllowed only decides whether names go into the result, and
    // its text is not logged here.
    if (StatusResult(CallerAllowed(task, &shown), &result)) {
      reply["result"] = HVJSON(std::move(result));
    } else {
      // A failed self-test or core query still answers HTTP 200, with this error and a null
      // result.
      reply["error"] = Error(-1, "start app error");
      reply["result"] = nullptr;
    }
  } else if (verb == "ping") {
    reply["error"] = Error(0, "ok");
  } else {
    // An unknown method still answers HTTP 200; only the JSON-RPC code marks it.
    reply["error"] = Error(-32601, "Method not found");
  }
  WriteReply(task, reply, callback);
  return status;
}

bool HVXVPNService::StatusResult(bool with_names, HVJSONObject* result) {
  const double stored = HVSettings::GetNumber(kHVXSettingVPNServicePort, 0);
  // A port outside 1..65535, including the 0 written by Switch(false), means the service is not
  // running.
  if (!(stored >= 1 && stored <= 65535)) return false;
  {
    HVNetSocketTCP probe;
    // A connect to the stored port on loopback proves this server answers there. The probe closes
    // when the scope ends.
    if (!probe.Open("127.0.0.1", static_cast<uint16_t>(stored), 1.0f)) return false;
  }
  const std::optional<HVJSON> whoami = HVXHalvar::getPortalSessionInfo(true);
  if (!whoami) return false;
  const int64_t code = hv_json_get_int(*whoami, "_errcode", 0);
  // Only the low 16 bits count: 0x10404 and 0x20404 both read as offline, while 0 or any other
  // code reads as online.
  if ((code & 0xFFFF) == kWhoamiOffline) {
    const int login_status = hv_vpnservice_status();
    // While offline, bridge status 1 reads as logging in, status 3 adds the failure's code and
    // text, and 0 or 2 read as plain offline.
    if (login_status == kStatusLoggingIn) {
      (*result)["status"] = "loggingin";
    } else {
      (*result)["status"] = "offline";
      if (login_status == kStatusFailed) {
        const int errcode = hv_vpnservice_errcode();
        (*result)["code"] = errcode;
        (*result)["message"] = HVBrokerErrorText(errcode);
      }
    }
  } else {
    (*result)["status"] = "online";
  }
  // Other pages and accounts learn the state, not whom it concerns.
  const LastLogin last = with_names ? lastLogin() : LastLogin{};
  (*result)["vpn_host"] = last.host;
  (*result)["vpn_user"] = last.user;
  (*result)["vpn_port"] = PortNumber(last.port);
  return true;
}

void HVXVPNServiceStart() {
  // The mutex keeps two concurrent starts from creating two services.
  std::lock_guard<std::mutex> lock(g_service_mu);
  HVXVPNService* service = g_service.Get();
  if (service == nullptr) service = g_service.Reset(new HVXVPNService());
  service->Switch(true);
}

void HVXVPNServiceStop() {
  std::lock_guard<std::mutex> lock(g_service_mu);
  // Switching off keeps the object, so a later start switches the same service on again.
  if (HVXVPNService* service = g_service.Get()) service->Switch(false);
}

HVXVPNService* HVXVPNServiceInstance() {
  return g_service.Get();
}

std::vector<std::string> hvx_vpnservice_history_hosts(const HVXAuthRecord& record) {
  std::vector<std::string> hosts;
  // Entries without a vpn_host are skipped; duplicates are kept.
  for (const HVJSON& entry : record.history()) {
    const std::string host = hv_json_get_str(entry, "vpn_host");
    if (!host.empty()) hosts.push_back(host);
  }
  return hosts;
}
