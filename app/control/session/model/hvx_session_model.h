#pragma once
// The application's picture of the online session: it takes over a finished login (core
// online, service tree, bookmarks, tunnel start), runs the 1-second session timer (online time,
// the core's session state every 10 s, traffic counters, the tunnel's liveness, status
// notices), carries out logout, answers whether a local login request is already in place, and
// opens services and keeps the user's bookmarks. It owns the login model.
//
// Threads: a login hands over on the global pool, windows call on the main thread. `state`,
// the counters and flags are atomics; texts, the user data, the bookmark list and the tree root
// sit under one mutex, and a published user data is never changed (a change makes a copy).
// The timer is made and stopped on the main queue only; its ticks run on the global pool and
// never overlap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/control/hvx_ui_port.h"
#include "app/control/login/hvx_auth_model.h"
#include "app/control/session/hvx_tree_node.h"
#include "client/kits/hv_notification_center.h"
#include "client/models/hv_password_policy.h"
#include "client/models/hv_service_info.h"
#include "client/models/hv_user_data.h"
#include "core/runtime/hv_json.h"
#include "platform/dispatch/hv_dispatch.h"

// Notifications of the session (names and objects).
inline constexpr const char* kHVXNotifyTopicSession = "HVXNotifyTopicSession";
inline constexpr const char* kHVXNotifySessionObjectOnline = "HVXNotifySessionObjectOnline";
inline constexpr const char* kHVXNotifySessionObjectStatus = "HVXNotifySessionObjectStatus";
inline constexpr const char* kHVXNotifySessionObjectTunnel = "HVXNotifySessionObjectTunnel";
inline constexpr const char* kHVXNotifySessionObjectOffline = "HVXNotifySessionObjectOffline";
// Posted by the tunnel controller with a boolean: the tunnel went up (true) or down.
inline constexpr const char* kHVXNotifyTopicTunnel = "HVXNotifyTopicTunnel";

// Bits of the session's state.
enum : uint64_t {
  kHVXSessionOnline = 1,
  kHVXSessionTunnel = 2,
};

// What the session asks of the tunnel controller. The default forwards to the process's
// HVXVPNTunController.
class HVXSessionTunnel {
 public:
  virtual ~HVXSessionTunnel() = default;
  virtual void startTunnelWithTitle(const std::string& title) = 0;
  virtual void stopTunnel() = 0;
  // The periodic liveness check of a running tunnel.
  virtual void timingCheckAndConnect() = 0;

  static std::shared_ptr<HVXSessionTunnel> controller();
};

// What the password sheet is opened with.
struct HVXPasswordOptions {
  std::string vpn_host;
  std::string vpn_port;  // decimal
  HVPasswordPolicy policy;
  HVXAuthRecord::TrackList auth_tracks;
  std::string initialization = "NO";
  std::string succeeded_close = "NO";
};

class HVXSessionModel : public HVXAuthModelOwner,
                        public std::enable_shared_from_this<HVXSessionModel> {
 public:
  using Completion = std::function<void()>;
  using ServiceList = std::vector<std::shared_ptr<HVServiceInfo>>;
  using Window = HVXUIPort::Window;
  using Clock = std::function<double()>;  // seconds since 1970

  // The process's session, made (with its login model) on first use. Any thread.
  static std::shared_ptr<HVXSessionModel> sharedSession();
  // A session of its own (tests), and putting one in the shared place (null: make anew).
  static std::shared_ptr<HVXSessionModel> create();
  static void setSharedSessionForTesting(std::shared_ptr<HVXSessionModel> session);
  ~HVXSessionModel() override;

  // ---- login and logout ----
  void updateHostPort(const std::string& host, int64_t port) override;
  // A user data with a uid above 0 brings the session online; none (or uid 0 or below) takes it
  // offline. Credentials, when given, replace the user name and password.
  void setUserDataUserinfo(std::shared_ptr<HVUserData> userdata,
                           std::shared_ptr<HVUserInfo> userinfo) override;
  void logout();
  bool logoutAndComplition(Completion completion);
  // False (the completion run at once) when not online; else tunnel down, offline now, and the
  // core's offline step and the gateway logout of the old ticket 1 s later on the global pool,
  // then the completion.
  bool logoutAndSendNotifyComplition(bool notify, Completion completion);
  // Offline: false, block not called. Same host and port: block(false), true. Else block(true),
  // false.
  bool checkIsOnlineWithLoginParamsNeedSwitchAccountLogin(const HVJSON& params,
                                                          const std::function<void(bool)>& block);

  // ---- timer and notices ----
  // One timer tick (main thread): the work goes to the global pool unless the last still runs.
  void handleTimer();
  // "HVXNotifyTopicTunnel": a boolean sets or clears the tunnel bit; anything else is ignored.
  void handleNotification(const HVNotification& notification);

  HVXPasswordOptions passwordOptions() const;
  // The user data's "last_errcode" (0 when absent), which is then reset to 0.
  int64_t fetchLastErrCode();
  // Asks the core front to switch the system proxy; answers the flag (which stays 0 here).
  int64_t toggleSystemProxy();
  // The completion with "" on the main queue.
  static void detectAndComplition(std::function<void(const std::string&)> completion);

  // ---- service launch (main thread; read the shared session) ----
  static void launchServiceAtWindow(const std::shared_ptr<HVServiceInfo>& service, Window window);
  static void launchSSOServiceAtWindow(const std::shared_ptr<HVServiceInfo>& service,
                                       Window window);
  static void startLaunchFirstSSOServiceAtWindow(Window window);
  // True when the policy made something open for this first service.
  static bool tryOpenJumpPolicyWhenFirstLauchServiceJumpPolicy(
      const std::shared_ptr<HVServiceInfo>& service, const HVJSON& policy);

  // ---- bookmarks (main thread) ----
  static ServiceList loadQuickLinks();
  static void storeQuickLinks(const ServiceList* list);
  ServiceList bookmarks() const;
  void addBookmarkTitleUrl(const std::string& title, const std::string& url);
  bool removeBookmarkAtIndex(uint64_t index);

  // ---- service tree ----
  void buildNodeTree();
  void updateRootNode();

  // ---- properties ----
  std::string vpn_host() const;
  int64_t vpn_port() const;
  std::string vpn_user() const;
  std::string vpn_pass() const;
  std::shared_ptr<HVUserData> userdata() const;
  uint64_t state() const { return state_.load(); }
  std::shared_ptr<HVXAuthModel> authModel() const { return authModel_; }
  int64_t sysProxyState() const { return sysProxyState_.load(); }
  uint64_t seconds() const { return seconds_.load(); }
  uint64_t upBytes() const { return upBytes_.load(); }
  uint64_t downBytes() const { return downBytes_.load(); }
  std::shared_ptr<HVXTreeNode> treeRoot() const;
  uint64_t launchOnceWhenLogin() const { return launchOnceWhenLogin_.load(); }
  void setLaunchOnceWhenLogin(uint64_t value) { launchOnceWhenLogin_.store(value); }
  // Sets the flag and answers its previous value in one step, so that of two threads seeing the
  // tunnel come up only one takes the pending first launch.
  uint64_t exchangeLaunchOnceWhenLogin(uint64_t value) {
    return launchOnceWhenLogin_.exchange(value);
  }
  double ctime() const;
  // Whether the session timer runs. Main thread.
  bool hasTimer() const { return timer_ != nullptr; }
  int64_t tick() const { return tick_.load(); }

  // ---- tests ----
  void setTunnelForTesting(std::shared_ptr<HVXSessionTunnel> tunnel);
  void setClockForTesting(Clock clock);
  // The logout's delay is multiplied by it.
  void setTimeScaleForTesting(double scale);
  // The timer's interval; 0 makes no timer (the test calls handleTimer itself).
  void setTimerIntervalForTesting(std::chrono::milliseconds interval);
  // Ticks whose work has finished (skipped ones not counted).
  uint64_t ticksDoneForTesting() const { return ticksDone_.load(); }

 private:
  HVXSessionModel() = default;
  void tickWork(uint64_t generation, bool menu_tracked);
  void goOnline(std::shared_ptr<HVUserData> userdata, const std::shared_ptr<HVUserInfo>& userinfo);
  void goOffline();
  // Makes (want) or stops the timer on the main queue; only the newest request counts.
  void scheduleTimer(bool want);
  void observeTunnel(bool observe);
  std::shared_ptr<HVXSessionTunnel> tunnel() const;
  static void post(const char* object);
  double now() const;
  std::chrono::milliseconds scaled(double seconds) const;

  mutable std::mutex mu_;
  std::string vpn_host_;
  int64_t vpn_port_ = 0;
  std::string vpn_user_;
  std::string vpn_pass_;
  std::shared_ptr<HVUserData> userdata_ = std::make_shared<HVUserData>();
  std::shared_ptr<HVXTreeNode> treeRoot_ = std::make_shared<HVXTreeNode>();
  ServiceList bookmarkList_;
  double ctime_ = 0;
  uint64_t tunnelObserver_ = 0;
  std::shared_ptr<HVXSessionTunnel> tunnel_;
  // The clock is read with mu_ held (the login time), so it has a lock of its own.
  mutable std::mutex clockMu_;
  Clock clock_;
  double timeScale_ = 1.0;
  std::chrono::milliseconds timerInterval_{1000};

  std::shared_ptr<HVXAuthModel> authModel_;
  std::atomic<uint64_t> state_{0};
  std::atomic<int64_t> sysProxyState_{0};
  std::atomic<uint64_t> seconds_{0};
  std::atomic<uint64_t> upBytes_{0};
  std::atomic<uint64_t> downBytes_{0};
  std::atomic<uint64_t> launchOnceWhenLogin_{0};
  std::atomic<int64_t> tick_{0};
  std::atomic<bool> tickRunning_{false};
  std::atomic<uint64_t> ticksDone_{0};

  // Each login that goes online takes the next number under coreMu_ before its "online"
  // command; a logout's delayed "offline" command is sent under coreMu_ only while its number is
  // still the newest, so that it never takes a newer login offline.
  std::mutex coreMu_;
  std::atomic<uint64_t> loginGeneration_{0};
  // One logout at a time: the second sees the session already offline.
  std::mutex logoutMu_;

  std::unique_ptr<HVQueueHandle> timer_;  // main thread only
  std::atomic<uint64_t> timerRequest_{0};
};
