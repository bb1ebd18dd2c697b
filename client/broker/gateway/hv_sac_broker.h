#pragma once
// The application's gateway requests, one operation per message: each builds the message's
// parameters, sends them through the core (as a "PMSG" request, or as a raw frame through the
// core's relay for the single sign-on ticket and dynamic code) and hands back an HVBrokerRsp
// whose data holds the model built from the reply.
//
// Threads: the blocking operations and the direct logout wait for the core and must run off the
// main thread (the logout throws HVNetworkOnMainThreadException there). The asynchronous ones
// may be called from any thread; their completions run on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/broker/gateway/hv_broker_rsp.h"
#include "client/broker/gateway/hv_portal_broker.h"
#include "core/runtime/hv_json.h"

// Setting (HVSettings): the "client_type" the portal request names this program by.
inline constexpr const char* kHVSettingGatewayClientType = "gateway_client_type";
inline constexpr const char* kHVGatewayClientTypeDefault = "mac";

class HVSACBroker {
 public:
  using Text = std::optional<std::string>;
  using Completion = std::function<void(const HVBrokerRsp&)>;

  HVSACBroker() = delete;

  // "sac_get_portal" with the program's version, identifier and client type; data: an
  // HVPortalInfo when the code is 0. The completion (when given) runs on the main thread; the
  // returned request aborts it.
  static std::shared_ptr<HVPortalBrokerMsgReq> asyncGetPortalHostPortSniCompletion(
      const std::string& host, int64_t port, const Text& sni, Completion completion);
  // The same, blocking.
  static HVBrokerRsp getPortalHostPortSni(const std::string& host, int64_t port, const Text& sni);

  // "sac_auth" (main step, with this machine's device facts) or "sac_auth_sub" (a later
  // factor), from the caller's dictionary with the defaults filled in and its "extra_" keys.
  // data: an HVUserInfo, with the password and the step's type of the request, when the
  // gateway sent data (a failure may carry some); else none.
  static HVBrokerRsp authenHostPortSniIsMainData(const std::string& host, int64_t port,
                                                 const Text& sni, bool is_main,
                                                 const std::optional<HVJSON>& data);
  // "sac_code_send"; no data.
  static HVBrokerRsp requestVerificationCodeHostPortSniTicketTypeTarget(
      const std::string& host, int64_t port, const Text& sni, const Text& ticket, const Text& type,
      const Text& target);
  // "sac_get_userdata" bound to this machine's Ethernet address; when the gateway asks for the
  // binding, "sac_bind_host" and (when that succeeds) "sac_get_userdata" again. data: an
  // HVUserData when the last reply's code is 0. The password is not sent.
  static HVBrokerRsp getUserdataHostPortSniTicketUsernamePassword(const std::string& host,
                                                                  int64_t port, const Text& sni,
                                                                  const Text& ticket,
                                                                  const Text& username,
                                                                  const Text& password);
  // "sac_qrcode_check" when a token is given, else "sac_qrcode_get"; data: an HVAuthQRCodeInfo
  // when the code is 0 (carrying the token that was checked).
  static HVBrokerRsp qrcodeAuthenHostPortSniUsernameAuthSubIDToken(const std::string& host,
                                                                   int64_t port, const Text& sni,
                                                                   const Text& username,
                                                                   int64_t auth_sub_id,
                                                                   const Text& token);
  // "sac_logout" through the core's own entry; throws HVNetworkOnMainThreadException on the
  // main thread. No data.
  static HVBrokerRsp logoutHostPortSniTicket(const std::string& host, int64_t port, const Text& sni,
                                             const Text& ticket);
  // "sac_password_set" with the caller's dictionary unchanged; no data.
  static HVBrokerRsp passwordResetHostPortSniData(const std::string& host, int64_t port,
                                                  const Text& sni,
                                                  const std::optional<HVJSON>& data);
  // "sac_websso_url"; data: the URL text when the code is 0. Completion on the main thread.
  static void getWebSSOURLHostPortSniTicketUsernamePasswordSvcidCompletion(
      const std::string& host, int64_t port, const Text& sni, const Text& ticket,
      const Text& username, const Text& password, int64_t svcid, Completion completion);
  // "sac_account_unlook"; data: the reply's "account_unlook" when the code is 0. The completion
  // runs on a later turn of the main loop.
  static void getAccountUnlookHostPortSniTicketUsernameTypeCodeCompletion(
      const std::string& host, int64_t port, const Text& sni, const Text& ticket,
      const Text& username, int64_t type, const Text& code, Completion completion);
  // The single sign-on ticket request as a raw frame through the core's relay; data: the
  // answer's "url". Completion on the main thread.
  static void getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
      const std::string& host, int64_t port, const Text& sni, const Text& ticket,
      const Text& username, const Text& password, Completion completion);
  // The dynamic-code request (the user name is not sent); data: the answer's "url".
  static void getSSODYCodeAppIdWithHostPortSniTicketUsernameCompletion(
      const std::string& host, int64_t port, const Text& sni, const Text& ticket,
      const Text& username, Completion completion);

  // The "device_info" object of the main authentication step: this machine's OS, version,
  // primary MAC address, maker and model.
  static HVJSON deviceInfo();
};
