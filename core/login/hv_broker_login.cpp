// The broker's entry functions: a whole login on a broker of its own, the logout, and the
// accessors of the published broker.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/engine/hv_engine_hooks.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_broker.h"
#include "core/login/hv_broker_entry.h"
#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_mutex.h"
#include "core/runtime/hv_string.h"

namespace {

// Held by a login from its start to its end, and by a logout; never on the core thread.
HVMutex g_hv_broker_mutex;

// The logged-in broker. Replaced whole under a short lock of its own and never changed in
// place, so an accessor reads a broker that stays as it is for as long as it holds it.
std::mutex g_published_mu;
std::shared_ptr<const HVBroker> g_published;

void Publish(std::shared_ptr<const HVBroker> broker) {
  std::lock_guard<std::mutex> lock(g_published_mu);
  g_published.swap(broker);
}

std::shared_ptr<const HVBroker> Take() {
  std::shared_ptr<const HVBroker> taken;
  std::lock_guard<std::mutex> lock(g_published_mu);
  taken.swap(g_published);
  return taken;
}

// The published broker when the dock is open and it is logged in, else null.
std::shared_ptr<const HVBroker> LoggedIn() {
  if (!hv_engine_dock_is_opened(false)) return nullptr;
  std::lock_guard<std::mutex> lock(g_published_mu);
  return g_published != nullptr && g_published->uid != 0 ? g_published : nullptr;
}

uint16_t Port(int port) {
  return port > 0 && port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
}

bool Flag(const HVJSON& params, const char* key) {
  return hv_json_get_int(params, key) != 0;
}

// The credentials, the authentication server (asking the gateway's portal when none is named
// by number) and the authentication itself.
int Authenticate(HVBroker& broker, const HVJSON& params) {
  broker.auth_name = hv_json_get_str(params, "auth_server");
  if (broker.auth_name.empty()) broker.auth_name = hv_json_get_str(params, "auth_name");
  broker.auth_id = hv_json_get_uint(params, "auth_id");
  broker.auth_sub_type = hv_json_get_uint(params, "auth_type");
  broker.emark = hv_json_get_str(params, "emark");
  broker.smail_agent = Flag(params, "smail_agent");
  broker.username = hv_json_get_str(params, "username");
  broker.password = hv_json_get_str(params, "password");
  for (const HV_BROKER_PROXY_FLAG& flag : kHVBrokerProxyFlags) {
    // A login cannot ask for "no_hook".
    if (flag.bit == HV_BROKER_PROXY_NO_HOOK) continue;
    if (Flag(params, ("proxy_" + std::string(flag.name)).c_str())) broker.proxy_options |= flag.bit;
  }
  broker.proxy_user = hv_json_get_str(params, "proxy_authen_user");
  broker.proxy_password = hv_json_get_str(params, "proxy_authen_pass");

  if (!broker.emark.empty()) {
    broker.auth_id = 1;
    broker.auth_sub_id = 1;
    broker.auth_sub_type = 0;
  } else if (broker.auth_id == 0) {
    const int rc = broker.SacGetPortal();
    if (rc != 0) return rc;
  }

  HVJSONObject extra;
  if (const auto* fields = params.get_ptr<const HVJSONObject*>()) {
    for (const auto& [key, value] : *fields) {
      if (key.compare(0, 6, "extra_") != 0) continue;
      // Extra parameters may carry secrets: the log shows their size only.
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[broker] Login routine fund extra param '%s'->'%s'",
                 key.c_str(),
                 ("(" + std::to_string(hv_json_dump(value).size()) + " bytes)").c_str());
      extra[key] = value;
    }
  }
  const std::string code = hv_json_get_str(params, "verify_code");
  if (!code.empty()) extra["verify_code"] = code;
  const std::string qrcode = hv_json_get_str(params, "qrcode_token");
  if (!qrcode.empty()) {
    extra["qrcode_token"] = qrcode;
    extra["qrcode_flag"] = "1";
  }
  const int rc = broker.SacAuth(extra);
  if (rc != 0) return rc;
  return broker.uid != 0 ? 0 : kHVBrokerFailed;
}

}  // namespace

int HVBrokerLogin(const char* host, int port, const char* params) {
  hv_engine_dock_is_opened(true);
  if (hv_engine_on_core_thread()) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[broker] The login routine cannot be invoked from internal");
    return kHVBrokerFailed;
  }
  HVBroker broker;
  HVJSON json;
  std::string error;
  if (!hv_json_parse_text(json, params != nullptr ? params : "{}", error)) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[broker] Parse json failed: %s", error.c_str());
  }
  broker.vpn_host = host != nullptr ? host : "";
  // As every gateway request of the application: no port means 443.
  broker.vpn_port = port < 1 ? 443 : Port(port);
  broker.vpn_sni = hv_json_get_str(json, "vpn_sni");

  HVAutoLock lock(&g_hv_broker_mutex);
  const HVJSON* binds = hv_json_find(json, "hostbinds");
  broker.hostbinds = HVBroker::CollectHostBinds(binds != nullptr ? *binds : HVJSON());
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[broker] Login routine's hostbinds data: %s",
             hv_json_dump(HVJSON(broker.hostbinds)).c_str());
  char ticket[65] = {};
  const bool by_ticket = hv_str_is_hex64(hv_json_get_str(json, "ticket").c_str(), ticket);
  if (by_ticket) {
    broker.ticket = ticket;
    // Nothing was authenticated: the user data names the user.
    broker.mode = true;
  }
  HVBrokerLogout();
  if (!by_ticket) {
    const int rc = Authenticate(broker, json);
    if (rc != 0) return rc;
  }
  const int rc = broker.SacGetUserdata();
  if (rc != 0) return rc;
  auto published = std::make_shared<HVBroker>();
  published->CopyFrom(broker);
  Publish(std::move(published));
  return 0;
}

int HVBrokerLogout() {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[broker] HVBrokerLogout()");
  if (!hv_engine_dock_is_opened(false)) return 0;
  if (hv_engine_on_core_thread()) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[broker] The logout routine cannot be invoked from internal");
    return kHVBrokerFailed;
  }
  HVAutoLock lock(&g_hv_broker_mutex);
  // Taken out first, so that no accessor sees it while it logs out; it logs out as a copy,
  // since readers may still hold the published one.
  std::shared_ptr<const HVBroker> taken = Take();
  if (taken == nullptr || taken->uid == 0) return 0;
  HVBroker broker;
  broker.CopyFrom(*taken);
  taken.reset();
  broker.SacLogout();
  std::string ignored;
  HVBrokerEntry::Control(ignored, "session_set_userdata", "{\"uid\": \"0\"}", 0);
  return 0;
}

int HVBrokerGetPort() {
  return hv_engine_dock_is_opened(true) ? hv_engine_dock_local_port(nullptr, 0, 0) : 0;
}

int HVBrokerProxyConnect(const char* host, int port, const char* user, const char* password) {
  if (LoggedIn() == nullptr || host == nullptr) return -1;
  const uint16_t core_port = hv_engine_dock_local_port(nullptr, 0, 0);
  if (core_port == 0) return -1;
  const HV_SOCKET fd = HVNetSocketTCP::ConnectViaProxy(host, Port(port), "127.0.0.1", core_port,
                                                       nullptr, user, password);
  return fd > 0 ? fd : -1;
}

int HVBrokerMapPort(const char* host, int port, int local_port) {
  if (LoggedIn() == nullptr) return 0;
  return hv_engine_dock_local_port(host, Port(port), Port(local_port));
}

long HVBrokerGetUserData(void* out, size_t len) {
  const std::shared_ptr<const HVBroker> broker = LoggedIn();
  if (broker == nullptr) return 0;
  const std::string& text = broker->userdata;
  if (out != nullptr && len > 0) {
    std::memset(out, 0, len);
    std::memcpy(out, text.data(), std::min(text.size(), len - 1));
  }
  return static_cast<long>(text.size());
}
