#pragma once
// The core's own login sequencer: given a gateway and one JSON object of login parameters it
// runs the gateway messages of a login in order (portal, authentication, user data and, when
// the gateway asks for it, one host-binding round), hands the online session to the engine
// with "session_set_vpn" and "session_set_userdata", and publishes the logged-in broker for a
// few accessors. It also logs out, and runs an automatic login on the core thread.
//
// Threads: HVBrokerLogin and HVBrokerLogout run on an application thread and block it for each
// exchange (one "PMSG" connection per message); a recursive mutex serialises them and is never
// taken on the core thread. The published broker is an immutable shared object behind a short
// lock of its own, so an accessor never waits for a login and never reads a broker that is
// going away. An automatic login runs on the core thread, where every request starts at once
// and its reply arrives through the broker's reply handler; such a broker is made, used and
// destroyed on the core thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/engine/tunnel/hv_tap_msg_handler.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"

struct event;
struct HV_TAP_CTX;

// What a broker call returns when it cannot run or its exchange breaks.
inline constexpr int kHVBrokerFailed = static_cast<int>(HV_ERR_NETWORK);

// One whole login: 0, or the code that ended it (0x0FFFFFFF on the core thread).
int HVBrokerLogin(const char* host, int port, const char* params);
// Logs the published broker out and forgets it: 0 (also when the dock is closed), 0x0FFFFFFF
// on the core thread.
int HVBrokerLogout();
// The core port once the dock is open (waiting about a second for it), else 0.
int HVBrokerGetPort();
// A connection to host:port through the core's HTTP proxy with those proxy credentials; the
// caller owns the descriptor. -1 when the dock is closed, no broker is logged in or it fails.
int HVBrokerProxyConnect(const char* host, int port, const char* user, const char* password);
// The loopback port mapped to host:port; 0 when the dock is closed or no broker is logged in.
int HVBrokerMapPort(const char* host, int port, int local_port);
// Zeroes len bytes of out and copies as much of the published user data as fits with its
// terminator; returns the text's whole length, or 0 when the dock is closed or no broker is
// logged in.
long HVBrokerGetUserData(void* out, size_t len);

// Bits of the proxy options a login asks the session for.
enum : uint8_t {
  HV_BROKER_PROXY_AUTHEN = 0x01,
  HV_BROKER_PROXY_NO_BYPASS = 0x02,
  HV_BROKER_PROXY_NO_HOOK = 0x04,
  HV_BROKER_PROXY_NO_HTTP = 0x08,
  HV_BROKER_PROXY_NO_SOCKS4 = 0x10,
  HV_BROKER_PROXY_NO_SOCKS5 = 0x20,
};

// The proxy options by the names the session's "proxy_option" gives them; a login's parameters
// name them with "proxy_" before (all but "no_hook").
struct HV_BROKER_PROXY_FLAG {
  const char* name;
  uint8_t bit;
};
inline constexpr HV_BROKER_PROXY_FLAG kHVBrokerProxyFlags[] = {
    {"authen_enable", HV_BROKER_PROXY_AUTHEN}, {"no_bypass", HV_BROKER_PROXY_NO_BYPASS},
    {"no_hook", HV_BROKER_PROXY_NO_HOOK},      {"no_http", HV_BROKER_PROXY_NO_HTTP},
    {"no_socks4", HV_BROKER_PROXY_NO_SOCKS4},  {"no_socks5", HV_BROKER_PROXY_NO_SOCKS5},
};

class HVBroker;

// Hands the message tunnel's replies to its broker. A broker destroyed while a request of its
// is out leaves the handler behind; the handler deletes itself when that reply comes.
class HVBrokerMsgHandler : public HVTapMsgHandler {
 public:
  explicit HVBrokerMsgHandler(HVBroker* broker) : broker_(broker) {}
  bool OnRspMsgRaw(HV_TAP_CTX*, const uint8_t*, size_t) override { return false; }
  void OnRspMsgJson(HV_TAP_CTX* ctx, int code, const char* json) override;

  // Replies owed to it: counted up before a request starts, down when one is answered or
  // when none could start. Core thread.
  void Expect() { ++pending_; }
  void Unexpect() { --pending_; }
  int Pending() const { return pending_; }
  // The broker is going: the handler now owns itself.
  void Orphan() { broker_ = nullptr; }

 private:
  HVBroker* broker_;
  int pending_ = 0;
};

class HVBroker {
 public:
  HVBroker();
  ~HVBroker();
  HVBroker(const HVBroker&) = delete;
  HVBroker& operator=(const HVBroker&) = delete;

  // --- Requests. Off the core thread each one is an exchange whose reply is handled at once;
  // the result is the handled reply's. On the core thread each one starts its request (0, or
  // 0x0FFFFFFF when none could start) and the reply is handled when it comes. A request that
  // carries the ticket goes to this broker's own gateway or nowhere.
  int SacGetPortal();
  // extra: members added to the request (the login's "extra_" parameters and codes).
  int SacAuth(const HVJSONObject& extra);
  int SacGetUserdata();
  int SacBindHost();
  int AgentLogin();
  // When logged in: "sac_logout" and the session's logout; then forgets the login.
  void SacLogout();

  // Sends one message: off the core thread one "PMSG" exchange (0 with *reply, or 0x0FFFFFFF);
  // on the core thread the start of a request through the message tunnel.
  int SendMessage(const char* name, const std::string& json, std::string* reply);
  // Handles a reply envelope of the message with that tag; returns and keeps its result.
  int OnResponse(uint32_t tag, const char* json);
  int OnPortalReply(const HVJSON& reply);
  int OnAuthReply(const HVJSON& reply);
  int OnUserDataReply(const HVJSON& reply);
  int OnAgentLoginReply(const HVJSON& reply);

  // Services with their "ip" set from "hostname": "any..." covers everything, an
  // "address/mask" of an access-1 service becomes a range, a "name@..." loses its tail.
  static HVJSONArray ConvertServices(const HVJSON& services);
  // The "hostbinds" parameter (a text split at ",;|" or an array of texts) and the machine's
  // hardware addresses, without duplicates or empty entries.
  static HVJSONArray CollectHostBinds(const HVJSON& hostbinds);
  // Takes other's login state (not its reply handler, logger or automatic login).
  void CopyFrom(const HVBroker& other);

  // --- Automatic login, on the core thread only. The replies chain the next request; done (may
  // be null) is activated when the login ends either way.
  void StartAutoLogin(event* done);
  void StartAutoAgentLogin(event* done);
  void CancelAutoLogin();
  void FinishAutoLogin();
  bool AutoLoginRunning() const { return auto_running_; }

  // --- State, in the order a login fills it.
  bool mode = false;  // the user data names the user (a login by ticket)
  std::string vpn_host;
  uint16_t vpn_port = 0;
  std::string vpn_sni;
  std::string auth_name;
  std::string emark;
  std::string username;
  std::string password;
  HVJSONArray hostbinds;
  bool smail_agent = false;
  uint8_t proxy_options = 0;
  // Kept whole: a cut credential would never match what the proxy's clients send.
  std::string proxy_user;
  std::string proxy_password;
  uint32_t auth_id = 0;
  uint32_t auth_sub_id = 0;
  uint32_t auth_sub_type = 0;
  uint32_t uid = 0;  // not 0: logged in
  uint32_t eid = 0;
  std::string ticket;
  std::string userdata;  // the last user data as JSON text
  std::string login_json;
  int32_t result = 0;

 private:
  friend class HVBrokerMsgHandler;

  // The transport members, the request sent, and (off the core thread) its reply handled.
  int Exchange(const char* name, HVJSONObject request);
  // The user members of a "session_set_userdata" body.
  HVJSONObject SessionUser() const;
  // "session_set_vpn" and then "session_set_userdata" with body: 0, or what failed.
  int SetSession(const HVJSONObject& body);
  // A reply of the message tunnel (core thread).
  void OnTunnelReply(HV_TAP_CTX* ctx, const char* json);
  // The automatic login failed with code: logs out and finishes it.
  void FailAutoLogin(int code);
  // The next request of an automatic login has been started with rc.
  void ContinueAutoLogin(int rc);

  event* auto_event_ = nullptr;
  HV_TAP_CTX* auto_ctx_ = nullptr;  // the request of ours that is out (core thread)
  bool auto_running_ = false;
  bool bind_pending_ = false;  // a host-binding reply is awaited before the user data again
  int hostbind_rounds_ = 0;
  uint64_t sent_ = 0;      // requests started on the core thread
  uint64_t answered_ = 0;  // the last of them whose reply was handled
  HVBrokerMsgHandler* handler_;
  HVLogger logger_;
};
