#pragma once
// The login state machine: from a gateway address to a portal answer, through the gateway's
// chain of authentication factors (password, certificate, codes, token, QR) to the user data
// that the session model brings online.
//
// Threads: the windows call it on the main thread; gateway requests run on the global pool and
// block there. One recursive mutex covers the chain, the tracks, the record, the flags and the
// pending portal tasks; it is never held while a gateway request waits. The delegate is called
// on the main thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/control/login/hvx_auth_record.h"
#include "app/control/login/hvx_auth_track_item.h"
#include "app/control/login/hvx_portal_msg_task.h"
#include "client/broker/gateway/hv_broker_rsp.h"
#include "client/models/hv_auth_server_info.h"
#include "client/models/hv_password_policy.h"
#include "client/models/hv_portal_info.h"
#include "client/models/hv_user_data.h"
#include "client/models/hv_user_info.h"
#include "platform/dispatch/hv_dispatch.h"

class HVXAuthModel;

// Settings (HVSettings): host names whose every resolved address is tried at connect, and the
// user's choice to log in automatically at start.
inline constexpr const char* kHVXSettingLoginProbeHosts = "login_probe_hosts";
inline constexpr const char* kHVXSettingAutoLoginFlag = "HVXIsAutoLoginFlag";

// Factors the user passes.
enum : uint64_t {
  kHVXFactorNone = 0,
  kHVXFactorPassword = 1,
  kHVXFactorCertificate = 2,
  kHVXFactorCode = 4,
  kHVXFactorToken = 17,
  kHVXFactorQRCode = 18,
};

// QR states reported to the observer.
enum : uint64_t {
  kHVXQRPush = 0,
  kHVXQRShown = 1,
  kHVXQRScanned = 2,
  kHVXQRConfirmed = 3,
  kHVXQRExpired = 4,
  kHVXQRFailed = 5,
};

// The observer of a login (the login window). Called on the main thread only.
class HVXAuthModelDelegate {
 public:
  using Completion = std::function<void()>;
  virtual ~HVXAuthModelDelegate() = default;

  // A step starts (with its reason and text) or ends (none, none).
  virtual void onAuthModelBusy(HVXAuthModel& model, bool busy,
                               const std::optional<std::string>& reason,
                               const std::optional<std::string>& message) = 0;
  virtual void onAuthModelUpdateBusyMessage(HVXAuthModel& model, const std::string& message) = 0;
  virtual void onAuthModelChangeToStage(HVXAuthModel& model, int64_t stage) = 0;
  virtual void onAuthModelChangeToFactor(HVXAuthModel& model, uint64_t factor) = 0;
  virtual void onAuthModelQrcode(HVXAuthModel& model, const std::optional<std::string>& qrcode,
                                 uint64_t status) = 0;
  virtual void onAuthModelCodeCountdown(HVXAuthModel& model, int64_t seconds) = 0;
  virtual void onAuthModelAccomplished(HVXAuthModel& model, bool accomplished) = 0;
  virtual void onAuthModelOccurErrMsg(HVXAuthModel& model, const std::string& text,
                                      int64_t errcode) = 0;
  virtual void onAuthModelInformativeText(HVXAuthModel& model, const std::string& text) = 0;
  // The gateway asks for a password change; a completion, when given, continues the login.
  virtual void onAuthModelPasswordTrack(HVXAuthModel& model, std::shared_ptr<HVXAuthTrackItem> item,
                                        int64_t errcode, Completion completion) = 0;
  // The account is locked. Sent only when respondsToAccountUnlookTrack answers true.
  virtual bool respondsToAccountUnlookTrack() const { return false; }
  virtual void onAuthModelAccountUnlookTrack(HVXAuthModel& /*model*/,
                                             std::shared_ptr<HVXAuthTrackItem> /*item*/,
                                             int64_t /*errcode*/, const std::string& /*errmsg*/,
                                             Completion /*completion*/) {}
};

// What the model asks of its owner, the online-session model.
class HVXAuthModelOwner {
 public:
  virtual ~HVXAuthModelOwner() = default;
  // The gateway of the login that starts.
  virtual void updateHostPort(const std::string& host, int64_t port) = 0;
  // The login is done: the user data and the chain element that carries the credentials.
  virtual void setUserDataUserinfo(std::shared_ptr<HVUserData> userdata,
                                   std::shared_ptr<HVUserInfo> userinfo) = 0;
};

class HVXAuthModel : public std::enable_shared_from_this<HVXAuthModel> {
 public:
  using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
  using Clock = std::function<double()>;  // seconds since 1970
  using ChainList = std::vector<std::shared_ptr<HVUserInfo>>;
  using TrackList = HVXAuthRecord::TrackList;

  // A model in its clean state on the shared record (or the given one).
  static std::shared_ptr<HVXAuthModel> create(std::shared_ptr<HVXAuthRecord> record = nullptr);
  ~HVXAuthModel();

  // ---- connect and portal ----
  void connectHostPortRemember(const std::string& host, int64_t port, bool remember,
                               bool auto_login = false);
  void abortRequest();
  void cleanup();
  void tryConnectAddressPortSni(const std::string& address, int64_t port, const std::string& sni,
                                uint64_t generation);
  void onSucceedGetPortalRsp(const HVBrokerRsp& rsp, uint64_t generation);
  void selectAuthAtIndex(int64_t index);
  void selectAuthByID(int64_t authid);
  uint64_t factorWithAuthServer(const HVAuthServerInfo& server) const;
  void addAuthChainElement(std::shared_ptr<HVUserInfo> element);

  std::shared_ptr<HVAuthServerInfo> current() const;
  bool isAtChainHead() const;
  bool canBack() const;
  bool isAutoLogin() const;
  HVPortalInfo::AuthServerList authList() const;
  HVPasswordPolicy passPolicy() const;
  bool passwRetrievable() const;
  HVPortalInfo::AuthServerList combineAuthList() const { return {}; }
  bool authHidden() const;

  // ---- factor chain ----
  // What an authentication answer asks of the model, read from its code and data alone.
  struct AuthAnswer {
    enum Kind {
      kPassed,                 // the factor is passed
      kPasswordTrack,          // the password must change; the login waits
      kPasswordTrackContinue,  // the password should change; the login may go on
      kAccountLocked,          // failed: the account is locked
      kFailed,                 // failed
    };
    Kind kind = kFailed;
    std::string text;     // the failure text
    int64_t errcode = 0;  // the code reported with it
  };
  static AuthAnswer readAuthAnswer(const HVBrokerRsp& rsp);
  void authUsernamePasswordCode(const std::optional<std::string>& username,
                                const std::optional<std::string>& password,
                                const std::optional<std::string>& code);
  void onSucceedAuthUserRsp(const HVBrokerRsp& rsp, std::shared_ptr<HVXAuthTrackItem> item,
                            std::shared_ptr<HVAuthServerInfo> authsvr);
  void tryAuthenticateNext();
  void startAutoLogin();
  void setRemeberAutoLogin(bool value);
  void goBack();
  bool abortAuthentication(std::function<void()> completion);
  std::string username() const;
  std::string password() const;

  // ---- codes and QR ----
  // What a QR fetch (poll false) or poll answer means: the state to report, and for a failure
  // its text and code.
  struct QRAnswer {
    uint64_t status = kHVXQRFailed;
    std::string failure;
    int64_t errcode = 0;
  };
  static QRAnswer readQRAnswer(const HVBrokerRsp& rsp, bool poll);
  void requestVerifyCodeForTarget(const std::string& target);
  void startCountdownInterval(double seconds, bool initialization);
  void cancelCountdownInterval();
  void handleTimer();
  void authenQRCodeToken();
  void qrcodeReload();
  void qrcodeSwitchFactor();
  void qrcodeDisablePush();
  std::optional<std::string> qrcodePushUsername() const;

  // ---- user data ----
  void getUserdata();
  static void resetPasswordHostPortParamCompletion(
      const std::string& host, int64_t port, const HVJSON& param,
      std::function<void(const std::optional<std::string>&)> completion);
  static void accountUnlookHostPortParamCompletion(
      const std::optional<std::string>& host, int64_t port, const std::optional<HVJSON>& param,
      std::function<void(int64_t, const std::string&)> completion);

  // ---- update checks ----
  // The update that a portal answer announces goes to the interface's update checker; the
  // completion runs last in every case.
  void doUpgradeWithPortalRspComplection(const HVBrokerRsp& rsp, std::function<void()> completion);
  // The interface's update checker reads the gateway's manifest; a newer build of this program
  // is offered as an update. The completion runs when the check ends; a check that never ends
  // never runs it.
  void doUpgradeCheckWithComplection(std::function<void()> completion);

  // ---- properties ----
  bool isBusy() const { return busy_.load(); }
  bool isAccomplished() const;
  int64_t stage() const;
  uint64_t factor() const;
  std::string vpn_host() const;
  int64_t vpn_port() const;
  std::string vpn_ip() const;
  void setVpn_ip(const std::string& ip);
  std::shared_ptr<HVXAuthModelDelegate> delegate() const;
  void setDelegate(std::shared_ptr<HVXAuthModelDelegate> delegate);
  void setOwner(std::shared_ptr<HVXAuthModelOwner> owner);
  std::optional<HVJSON> vpnserviceLoginParams() const;
  void setVpnserviceLoginParams(const std::optional<HVJSON>& params);
  bool isPerformVpnServiceLogin() const;
  void setIsPerformVpnServiceLogin(bool value);
  bool isRemeberAutoLogin() const;
  void setIsRemeberAutoLogin(bool value);
  bool forceRequestVCode() const;
  void setForceRequestVCode(bool value);
  bool qrcodePreferential() const;
  void setQrcodePreferential(bool value);
  bool qrcodePushEnable() const;
  void setQrcodePushEnable(bool value);
  bool remember() const;
  std::shared_ptr<HVXAuthRecord> record() const { return record_; }
  std::shared_ptr<HVPortalInfo> portalInfo() const;
  void setPortalInfo(std::shared_ptr<HVPortalInfo> info);
  bool notice() const;
  void setNotice(bool value);
  int64_t authIndex() const;
  ChainList chain() const;
  TrackList tracks() const;
  double countdownTime() const;
  std::shared_ptr<HVAuthQRCodeInfo> qrcodeInfo() const;
  size_t pendingTaskCount() const;

  // The endpoint check of the user data's policy: the failure text, or none when it passes.
  // HVXEndpoint's unless another is installed (tests).
  using EndpointCheck =
      std::function<std::optional<std::string>(const std::shared_ptr<HVEDRPolicyGroup>&)>;
  static void setEndpointCheck(EndpointCheck check);

  // ---- tests ----
  void setResolverForTesting(Resolver resolver);
  void setClockForTesting(Clock clock);
  // Timer intervals and delays are multiplied by it (tests shorten the clock's real waits).
  void setTimeScaleForTesting(double scale);

 private:
  HVXAuthModel() = default;
  void init(std::shared_ptr<HVXAuthRecord> record);

  // Notifications, delivered as the observer protocol says.
  void notifyBusy(bool busy, const std::optional<std::string>& reason,
                  const std::optional<std::string>& message);
  void updateBusyMessage(const std::string& message);
  void notifyChangedStage(int64_t stage);
  void notifyChangedFactor(uint64_t factor);
  void notifyErrMsg(const std::string& text, int64_t errcode);
  void notifyInformativeText(const std::string& text);
  void notifyQRCode(const std::optional<std::string>& qrcode, uint64_t status);
  void notifyTokenCountdown(int64_t seconds);
  void notifyAccomplished(bool accomplished);
  void notifyPasswordTrack(std::shared_ptr<HVXAuthTrackItem> item, int64_t errcode,
                           std::function<void()> completion);
  void notifyAccountUnlookTrack(std::shared_ptr<HVXAuthTrackItem> item, int64_t errcode,
                                const std::string& errmsg, std::function<void()> completion);
  // Runs fn with the delegate on the main thread: at once there, else posted (the model held
  // weakly). Nothing without a delegate.
  void deliver(std::function<void(HVXAuthModel&, HVXAuthModelDelegate&)> fn,
               bool always_async = false, std::chrono::milliseconds delay = {});

  void probe(uint64_t generation);
  void submit(const std::optional<std::string>& username,
              const std::optional<std::string>& password, const std::optional<std::string>& code,
              std::optional<uint64_t> expect_chain);
  void submitLater(const std::optional<std::string>& username,
                   const std::optional<std::string>& password);
  void failAuth(const std::string& text, int64_t errcode,
                std::shared_ptr<HVXAuthTrackItem> unlock_item);
  void startQRSide();
  void qrcodeFetch();
  void getUserdataStep();
  void rollback(const std::string& text, int64_t errcode);
  void clearChain();
  std::shared_ptr<HVXAuthTrackItem> savedItemFor(const HVAuthServerInfo& server) const;
  bool recordIsThisGateway() const;
  double now() const;
  std::chrono::milliseconds scaled(double seconds) const;

  mutable std::recursive_mutex mu_;
  std::atomic<bool> busy_{false};
  bool accomplished_ = false;
  bool isRemeberAutoLogin_ = true;
  bool forceRequestVCode_ = false;
  bool isPerformVpnServiceLogin_ = false;
  bool notice_ = true;
  bool autoLogin_ = false;
  bool remember_ = false;
  bool qrcodePreferential_ = true;
  bool qrcodePushEnable_ = true;
  int64_t stage_ = 0;
  uint64_t factor_ = kHVXFactorPassword;
  std::string vpn_host_;
  int64_t vpn_port_ = 443;
  std::shared_ptr<HVXAuthModelDelegate> delegate_;
  std::weak_ptr<HVXAuthModelOwner> owner_;
  std::optional<HVJSON> vpnserviceLoginParams_;
  std::shared_ptr<HVXAuthRecord> record_;
  std::shared_ptr<HVPortalInfo> portalInfo_;
  int64_t authIndex_ = -1;
  ChainList chain_;
  TrackList tracks_;
  std::unique_ptr<HVQueueHandle> timer_;  // main thread only
  double countdownTime_ = 0;
  std::shared_ptr<HVAuthQRCodeInfo> qrcodeInfo_;
  std::map<std::string, std::shared_ptr<HVPortalMsgTask>> pendingTasks_;
  std::string vpn_ip_;
  // Each connect has its own number: answers and probes of an older one are dropped.
  uint64_t connectGeneration_ = 0;
  bool connecting_ = false;
  // Changes with every change of the chain: a delayed submission checks it.
  uint64_t chainGeneration_ = 0;
  Resolver resolver_;
  Clock clock_;
  double timeScale_ = 1.0;
};
