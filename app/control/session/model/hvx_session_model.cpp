/*
 * Keeps the process's one shared session and moves it between online and offline.
 * setUserDataUserinfo resets the counters and bookmarks. goOnline then publishes the user data,
 * builds the service tree, starts the timer and the tunnel observer, and starts the tunnel when a
 * service needs it; goOffline publishes a copy whose uid is 0. A logout takes the session offline
 * at once and sends the core and gateway steps about a second later; a login generation number
 * keeps that late step from taking a newer login offline. Tunnel notices set or clear the tunnel
 * bit in state_, and the test hooks replace the clock, the delay scale, the timer interval and the
 * tunnel.
 */
#include "app/control/session/model/hvx_session_model.h"

#include <chrono>
#include <cmath>

#include "app/control/login/hvx_auth_record.h"
#include "app/control/session/hvx_halvar.h"
#include "app/control/tunnel/hvx_vpn_tun_controller.h"
#include "client/broker/gateway/hv_sac_broker.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_dictionary_kit.h"

namespace {

// The shared session, which is read and replaced only while g_shared_mu is held.
std::mutex g_shared_mu;
std::shared_ptr<HVXSessionModel> g_shared;

// The process's tunnel controller.
class ControllerTunnel : public HVXSessionTunnel {
 public:
  void startTunnelWithTitle(const std::string& title) override {
    HVXVPNTunController::sharedController()->startTunnelWithTitle(title);
  }
  void stopTunnel() override { HVXVPNTunController::sharedController()->stopTunnel(); }
  void timingCheckAndConnect() override {
    HVXVPNTunController::sharedController()->timingCheckAndConnect();
  }
};

}  // namespace

// A function-local static, made once on the first call with a thread-safe start guaranteed by the
// language; every session without a test tunnel shares it.
std::shared_ptr<HVXSessionTunnel> HVXSessionTunnel::controller() {
  static const std::shared_ptr<HVXSessionTunnel> tunnel = std::make_shared<ControllerTunnel>();
  return tunnel;
}

// The constructor is private, so make_shared cannot reach it; the login model gets its owner only
// after the shared_ptr exists.
std::shared_ptr<HVXSessionModel> HVXSessionModel::create() {
  std::shared_ptr<HVXSessionModel> session(new HVXSessionModel());
  session->authModel_ = HVXAuthModel::create();
  session->authModel_->setOwner(session);
  return session;
}

std::shared_ptr<HVXSessionModel> HVXSessionModel::sharedSession() {
  {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    if (g_shared != nullptr) return g_shared;
  }
  // The login model starts from the saved record: its first read is given a moment, with no
  // lock held that a window or the local API needs.
  HVXAuthRecord::waitForFirstRead(HVXAuthRecord::kFirstLoadWait);
  // Checked again under the lock, because another thread may have made the session during the
  // wait.
  std::lock_guard<std::mutex> lock(g_shared_mu);
  if (g_shared == nullptr) {
    g_shared = create();
    // The tunnel's options come from whichever session is the shared one when it starts.
    HVXVPNTunController::setUserDataSource([]() -> std::shared_ptr<const HVUserData> {
      const auto session = sharedSession();
      if ((session->state() & 1) == 0) return nullptr;
      return session->userdata();
    });
  }
  return g_shared;
}

void HVXSessionModel::setSharedSessionForTesting(std::shared_ptr<HVXSessionModel> session) {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  g_shared = std::move(session);
}

HVXSessionModel::~HVXSessionModel() {
  if (tunnelObserver_ != 0) HVNotificationCenter::defaultCenter().removeObserver(tunnelObserver_);
}

void HVXSessionModel::updateHostPort(const std::string& host, int64_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  vpn_host_ = host;
  vpn_port_ = port;
}

// An online handover bumps loginGeneration_ under coreMu_ before anything else, so a logout task
// still in its delay sees a newer number and leaves the core online. In both directions the timer
// is stopped, the counters are zeroed and the bookmarks are reread from the file.
void HVXSessionModel::setUserDataUserinfo(std::shared_ptr<HVUserData> userdata,
                                          std::shared_ptr<HVUserInfo> userinfo) {
  const bool online = userdata != nullptr && userdata->uid > 0;
  if (online) {
    std::lock_guard<std::mutex> lock(coreMu_);
    loginGeneration_.fetch_add(1);
  } else {
    // Ticks still running see the session gone before the counters are zeroed.
    state_.store(0);
  }
  scheduleTimer(false);
  tick_.store(0);
  ServiceList marks = loadQuickLinks();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ctime_ = 0;
    bookmarkList_ = std::move(marks);
    seconds_.store(0);
    upBytes_.store(0);
    downBytes_.store(0);
  }
  launchOnceWhenLogin_.store(0);
  if (online) {
    goOnline(std::move(userdata), userinfo);
  } else {
    goOffline();
  }
}

// The user data is published before buildNodeTree, which reads it through userdata(); a null
// userinfo leaves the stored credentials as they were.
void HVXSessionModel::goOnline(std::shared_ptr<HVUserData> userdata,
                               const std::shared_ptr<HVUserInfo>& userinfo) {
  state_.store(kHVXSessionOnline);
  {
    std::lock_guard<std::mutex> lock(mu_);
    userdata_ = userdata;
  }
  launchOnceWhenLogin_.store(1);
  buildNodeTree();
  observeTunnel(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    vpn_host_ = userdata->vpn_host;
    vpn_port_ = userdata->vpn_port;
    if (userinfo != nullptr) {
      vpn_user_ = userinfo->username.value_or("");
      vpn_pass_ = userinfo->password.value_or("");
    }
    ctime_ = now();
  }
  HVXHalvar::setOnlineUserdata(*userdata);
  // The task holds the session only weakly. It starts the tunnel once, at the first service with
  // access 1, and not at all when no service has it.
  HVDispatch::async([weak = weak_from_this(), userdata] {
    auto self = weak.lock();
    if (self == nullptr) return;
    for (const auto& service : userdata->services) {
      if (service != nullptr && service->access == 1) {
        self->tunnel()->startTunnelWithTitle(HVXUIPort::shared()->tunnelTitle());
        break;
      }
    }
  });
  scheduleTimer(true);
  post(kHVXNotifySessionObjectOnline);
  HVXHalvar::dumpVpnCoreLogAndShowFinder(false);
}

// userdata_ is never null here: it starts as an empty HVUserData, and the online path stores a
// non-null one.
void HVXSessionModel::goOffline() {
  state_.store(0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Readers may hold the published user data: the offline one is a copy.
    auto offline = std::make_shared<HVUserData>(*userdata_);
    offline->uid = 0;
    userdata_ = std::move(offline);
  }
  observeTunnel(false);
}

void HVXSessionModel::logout() {
  logoutAndComplition(nullptr);
}

bool HVXSessionModel::logoutAndComplition(Completion completion) {
  return logoutAndSendNotifyComplition(true, std::move(completion));
}

// logoutMu_ serializes logouts, so a second caller waits, then finds uid 0 and returns false.
// Host, port, ticket and generation are copied before setUserDataUserinfo replaces the user data.
// For example, a logout taken at generation 5 and followed within the delay by a login (generation
// 6) skips the core's logout but still ends the old ticket at the gateway.
bool HVXSessionModel::logoutAndSendNotifyComplition(bool notify, Completion completion) {
  std::unique_lock<std::mutex> serial(logoutMu_);
  std::shared_ptr<HVUserData> data = userdata();
  if (data == nullptr || data->uid < 1) {
    // The completion may start another logout (a quit's reply does).
    serial.unlock();
    if (completion) completion();
    return false;
  }
  tunnel()->stopTunnel();
  const std::string host = data->vpn_host;
  const int64_t port = data->vpn_port;
  const std::optional<std::string> ticket = data->ticket;
  const uint64_t generation = loginGeneration_.load();
  auto task = [weak = weak_from_this(), host, port, ticket, generation,
               completion = std::move(completion)] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->coreMu_);
      if (self->loginGeneration_.load() == generation) {
        HVLibHalvar::setLogout();
      } else {
        HVLog(2, "[trace][vpncli][HVXSessionModel logout] a newer login is online: core kept");
      }
    } else {
      // No session is left to log in again: the core's user is this one.
      HVLibHalvar::setLogout();
    }
    HVSACBroker::logoutHostPortSniTicket(host, port, host, ticket);
    if (completion) completion();
  };
  // Waits one scaled second on the main queue, then runs the task on the global pool.
  HVDispatch::main()->postAfter(
      scaled(1.0), [task = std::move(task)]() mutable { HVDispatch::async(std::move(task)); });
  setUserDataUserinfo(nullptr, nullptr);
  // Posts the same object that a login posts; by then, listeners see state() at 0.
  if (notify) post(kHVXNotifySessionObjectOnline);
  return true;
}

bool HVXSessionModel::checkIsOnlineWithLoginParamsNeedSwitchAccountLogin(
    const HVJSON& params, const std::function<void(bool)>& block) {
  // Only vpn_host and vpn_port are compared: params of host "a" and port 443, while online at
  // "a":443, give block(false) and true.
  if (state_.load() == 0) return false;
  const std::string host = hv_json_get_str(params, "vpn_host");
  const int64_t port = HVDictionaryKit::dictionaryIntegerForKey(params, "vpn_port");
  bool same;
  {
    std::lock_guard<std::mutex> lock(mu_);
    same = vpn_host_ == host && vpn_port_ == port;
  }
  if (block) block(!same);
  return same;
}

// A number counts as up when it is nonzero, so 1 or 0.5 sets the bit and 0 clears it; the atomic
// or and and leave the online bit untouched.
void HVXSessionModel::handleNotification(const HVNotification& notification) {
  const HVJSON& object = notification.object;
  bool up;
  if (object.is_boolean()) {
    up = object.get<bool>();
  } else if (object.is_number()) {
    up = object.get<double>() != 0;
  } else {
    return;
  }
  if (up) {
    state_.fetch_or(kHVXSessionTunnel);
  } else {
    state_.fetch_and(~static_cast<uint64_t>(kHVXSessionTunnel));
  }
  post(kHVXNotifySessionObjectTunnel);
}

// The old token is taken and zeroed under mu_ and removed after unlocking. The new observer holds
// the session weakly, so it never keeps the session alive. Between the removal and the
// registration, no observer is active.
void HVXSessionModel::observeTunnel(bool observe) {
  uint64_t old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = tunnelObserver_;
    tunnelObserver_ = 0;
  }
  if (old != 0) HVNotificationCenter::defaultCenter().removeObserver(old);
  if (!observe) return;
  const uint64_t token = HVNotificationCenter::defaultCenter().addObserver(
      kHVXNotifyTopicTunnel, [weak = weak_from_this()](const HVNotification& notification) {
        if (auto self = weak.lock()) self->handleNotification(notification);
      });
  std::lock_guard<std::mutex> lock(mu_);
  tunnelObserver_ = token;
}

// Missing extras leave the policy and the tracks at their defaults; initialization and
// succeeded_close stay "NO".
HVXPasswordOptions HVXSessionModel::passwordOptions() const {
  std::shared_ptr<HVUserData> data = userdata();
  HVXPasswordOptions options;
  options.vpn_host = data->vpn_host;
  options.vpn_port = std::to_string(data->vpn_port);
  if (const auto* policy = data->extraValueForKey<HVPasswordPolicy>("pass_policy")) {
    options.policy = *policy;
  }
  if (const auto* tracks = data->extraValueForKey<HVXAuthRecord::TrackList>("auth_tracks")) {
    options.auth_tracks = *tracks;
  }
  return options;
}

// Reads the code whether it was stored as int64_t or as int, then publishes a copy that holds 0,
// because a published user data is never changed in place.
int64_t HVXSessionModel::fetchLastErrCode() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t code = 0;
  if (const auto* value = userdata_->extraValueForKey<int64_t>("last_errcode")) {
    code = *value;
  } else if (const auto* small = userdata_->extraValueForKey<int>("last_errcode")) {
    code = *small;
  }
  auto copy = std::make_shared<HVUserData>(*userdata_);
  copy->setExtraValueForKey(int64_t{0}, std::string("last_errcode"));
  userdata_ = std::move(copy);
  return code;
}

// Online, the flag flips between "auto" (1) and "off" (0); offline, a set flag can only be turned
// off. The flag changes only when deploySystemProxy succeeds, so a failed call returns the old
// value.
int64_t HVXSessionModel::toggleSystemProxy() {
  const bool set = sysProxyState_.load() != 0;
  if (state_.load() != 0) {
    if (HVXHalvar::deploySystemProxy(set ? "off" : "auto")) sysProxyState_.store(set ? 0 : 1);
  } else if (set) {
    if (HVXHalvar::deploySystemProxy("off")) sysProxyState_.store(0);
  }
  return sysProxyState_.load();
}

// An empty string is always delivered, asynchronously on the main queue; a missing completion does
// nothing.
void HVXSessionModel::detectAndComplition(std::function<void(const std::string&)> completion) {
  if (!completion) return;
  HVDispatch::asyncMain([completion = std::move(completion)] { completion(""); });
}

std::string HVXSessionModel::vpn_host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vpn_host_;
}

int64_t HVXSessionModel::vpn_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vpn_port_;
}

std::string HVXSessionModel::vpn_user() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vpn_user_;
}

std::string HVXSessionModel::vpn_pass() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vpn_pass_;
}

std::shared_ptr<HVUserData> HVXSessionModel::userdata() const {
  std::lock_guard<std::mutex> lock(mu_);
  return userdata_;
}

std::shared_ptr<HVXTreeNode> HVXSessionModel::treeRoot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return treeRoot_;
}

double HVXSessionModel::ctime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ctime_;
}

void HVXSessionModel::setTunnelForTesting(std::shared_ptr<HVXSessionTunnel> tunnel) {
  std::lock_guard<std::mutex> lock(mu_);
  tunnel_ = std::move(tunnel);
}

void HVXSessionModel::setClockForTesting(Clock clock) {
  std::lock_guard<std::mutex> lock(clockMu_);
  clock_ = std::move(clock);
}

void HVXSessionModel::setTimeScaleForTesting(double scale) {
  std::lock_guard<std::mutex> lock(clockMu_);
  timeScale_ = scale;
}

void HVXSessionModel::setTimerIntervalForTesting(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(clockMu_);
  timerInterval_ = interval;
}

// Without a test tunnel, the process-wide controller is used.
std::shared_ptr<HVXSessionTunnel> HVXSessionModel::tunnel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tunnel_ != nullptr ? tunnel_ : HVXSessionTunnel::controller();
}

void HVXSessionModel::post(const char* object) {
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicSession, HVJSON(object));
}

// The test clock is copied under clockMu_ and called after unlocking; without one, the wall clock
// gives seconds since 1970.
double HVXSessionModel::now() const {
  Clock clock;
  {
    std::lock_guard<std::mutex> lock(clockMu_);
    clock = clock_;
  }
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Multiplies by the scale and rounds to milliseconds: 1.0 s at a scale of 0.01 gives 10 ms.
std::chrono::milliseconds HVXSessionModel::scaled(double seconds) const {
  double scale;
  {
    std::lock_guard<std::mutex> lock(clockMu_);
    scale = timeScale_;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * scale * 1000)));
}
