#pragma once
// The local VPN-service API: web pages on this machine ask the client over HTTP on 127.0.0.1 to
// log in to a gateway, to log out, or to say whether it is online. A request becomes an
// application notification that the bridge (hvx_vpn_service_controller.h) hands to the
// application; the status comes from the core and from the bridge's login status. Requests run
// on the server's "httpd-doer" workers.
//
// Only the user's own programs and pages of allowed origins may log in or out: the socket must
// belong to this process's uid, and the page must be loopback, a host the application trusts
// (the saved history, the portal's presets) or in the setting vpnservice_allowed_origins. Other
// callers get 403 for those, and the status without names.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/hv_jsonrpc_server.h"
#include "core/runtime/hv_log.h"

// In-memory setting (HVSettings): the primary port while the service runs, 0 after it stopped.
// Never written to the settings file, where a stale port would pass the status self-test.
inline constexpr const char* kHVXSettingVPNServicePort = "hvxvpnservice_port";

// Login status hooks, set by the bridge, read by the status request on worker threads: the
// login status (0 logged out, 1 logging in, 2 logged in, 3 failed) and the last failed login's
// error code. Either may be unset.
using HVXVPNServiceHook = int (*)();
extern std::atomic<HVXVPNServiceHook> hv_vpnservice_status_callback;
extern std::atomic<HVXVPNServiceHook> hv_vpnservice_errcode_callback;
// The hooks' values, 0 while a hook is unset.
int hv_vpnservice_status();
int hv_vpnservice_errcode();

// The application notifications a request posts (synchronously, on the worker).
inline constexpr const char* kHVXVPNServiceLoginNotify = "vpnservice_login_app_notify";
inline constexpr const char* kHVXVPNServiceLogoutNotify = "vpnservice_logout_app_notify";

class HVXVPNService : public HVJsonRpcServer {
 public:
  static constexpr uint16_t kExtraPortLow = 36000;
  static constexpr uint16_t kExtraPortHigh = 36009;

  // Primary port chosen by the system; tests pass their own extra range (0 binds none).
  explicit HVXVPNService(uint16_t extra_low = kExtraPortLow, uint16_t extra_high = kExtraPortHigh);
  ~HVXVPNService() override;

  // On: starts the server, waits up to 0.5 s for the primary port and stores it in the
  // setting. Off: stores 0 and stops the server. Both flush the log.
  void Switch(bool on);

  // "/ping" and the two inner routes; 0 for anything else (404). JSON-RPC goes to the base.
  int OnHttpRequest(HVHttpdTask* task, const uint8_t* body, size_t length) override;
  // "get_status" answers an empty result; any other method -1.
  using HVJsonRpcServer::OnJsonRpcCall;
  int OnJsonRpcCall(const std::string& method, const HVJSON& params, HVJSONObject& result,
                    HVJSONObject& error);

  // Hosts the application trusts besides loopback and the setting (the saved history, the
  // portal's presets), asked on the worker for each request that needs them; without one, the
  // saved login history. Any thread.
  static void setTrustedHostsProvider(std::function<std::vector<std::string>()> provider);

  // The last login request (host, port text, user).
  struct LastLogin {
    std::string host;
    std::string port;
    std::string user;
  };
  LastLogin lastLogin() const;

 private:
  // One inner-route request; the HTTP status.
  int ServeInner(HVHttpdTask* task);
  // The status request's result; false when the self-test or the core gave nothing.
  bool StatusResult(bool with_names, HVJSONObject* result);
  bool CallerAllowed(HVHttpdTask* task, std::string* shown);

  HVLogger log_;
  mutable std::mutex last_mu_;
  LastLogin last_;
};

// Creates the process's service when missing and switches it on (application launch).
void HVXVPNServiceStart();
// Switches the service off when it exists (application quit).
void HVXVPNServiceStop();
// The process's service, or null.
HVXVPNService* HVXVPNServiceInstance();

class HVXAuthRecord;
// The gateway hosts of a login record's history, for the trusted-hosts provider.
std::vector<std::string> hvx_vpnservice_history_hosts(const HVXAuthRecord& record);
