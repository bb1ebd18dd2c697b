/*
 * Stands in for the application around the session model so tests can watch it without a display.
 * ShellUIPort turns each alert, toast, overlay show or hide and URL open into one text event kept
 * under a mutex, so tests compare whole event lists in order. CountingTunnel only counts what it
 * is asked, and SessionNotices records the object of every session-topic notice. HeadlessShell is
 * the auth model's delegate: it turns success and errors into the login-result notice, collects
 * that notice's errcode in posting order, and plays the login and logout blocks. Attach needs the
 * shell already owned by a shared_ptr.
 */
#pragma once
// A headless stand-in for the application around the session model: an interface port that
// records alerts, toasts, overlays and opened URLs; a tunnel that counts what it is asked; and
// a shell that plays the start-up's login and logout blocks of the local VPN service and the
// login window's result notice ("vpnservice_login_request_result_notify").

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/session/model/hvx_session_model.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_notification_center.h"
#include "tests/app_control_session/hvx_recording_port.h"

namespace hvtest {

// The shell both posts this notice from its delegate callbacks and observes it, so Results sees
// each login outcome in the order posted.
inline constexpr const char* kLoginResultNotify = "vpnservice_login_request_result_notify";

class ShellUIPort : public RecordingUIPort {
 public:
  // Message and informative text are joined with "|" so one event string carries both, e.g.
  // "alert:Title|Detail".
  void alertMessageInformative(const std::string& message, const std::string& info) override {
    Add("alert:" + message + "|" + info);
  }
  void kindlyAlertMessage(const std::string& text) override { Add("toast:" + text); }
  void showHUDInWindow(Window window, const std::string& text) override {
    // A null window gives "hud:none:text" and any other window gives "hud:window:text", which is
    // the form the launch tests expect as kHud.
    Add(std::string("hud:") + (window == nullptr ? "none:" : "window:") + text);
  }
  // Every hide records the same event whatever the window, so "hud:hide" marks the end of any
  // overlay and is what Settle waits for.
  void hideHUDInWindow(Window) override { Add("hud:hide"); }
  // Only the URL is recorded; the optional second argument is dropped.
  void openURLScheme(const std::string& url, const std::optional<std::string>&) override {
    Add("open:" + url);
  }
  // Tests set menu_tracked directly to steer what the session is told.
  bool isMenuTracked() override { return menu_tracked.load(); }

  // Events can be added from the main queue and from other threads, so every access to events_
  // holds mu_.
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
  }
  // Returns a copy, so a caller can inspect it after the lock is released while new events keep
  // arriving.
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }
  // Compares against a snapshot from Events(), so mu_ is not held during the loop; only an exact
  // match of the whole event string counts.
  bool Saw(const std::string& event) const {
    for (const auto& e : Events()) {
      if (e == event) return true;
    }
    return false;
  }

  std::atomic<bool> menu_tracked{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Takes the place of a real tunnel: nothing is started or stopped, only the three counters rise.
class CountingTunnel : public HVXSessionTunnel {
 public:
  void startTunnelWithTitle(const std::string&) override { ++starts; }
  void stopTunnel() override { ++stops; }
  void timingCheckAndConnect() override { ++checks; }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> checks{0};
};

// Counts the session's notices by object.
class SessionNotices {
 public:
  // Objects that are not strings are recorded as "?", so they still appear in the list but never
  // match a named object in Count.
  SessionNotices() {
    token_ = HVNotificationCenter::defaultCenter().addObserver(
        kHVXNotifyTopicSession, [this](const HVNotification& n) {
          std::lock_guard<std::mutex> lock(mu_);
          objects_.push_back(n.object.is_string() ? n.object.get<std::string>() : "?");
        });
  }
  // Removes the observer registered in the constructor, using the token it returned.
  ~SessionNotices() { HVNotificationCenter::defaultCenter().removeObserver(token_); }
  int Count(const char* object) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    // The bool adds as 0 or 1, so n counts exact matches; e.g. objects {"online", "?", "online"}
    // with "online" give 2.
    for (const auto& o : objects_) n += o == object;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    objects_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> objects_;
  uint64_t token_ = 0;
};

// The application's part: the login window reports each result, and the two blocks the local
// VPN service's bridge runs on the main queue.
class HeadlessShell : public HVXAuthModelDelegate,
                      public std::enable_shared_from_this<HeadlessShell> {
 public:
  // Each login-result notice contributes the integer under "errcode" of its object, appended in
  // arrival order.
  explicit HeadlessShell(std::shared_ptr<HVXSessionModel> session) : session_(std::move(session)) {
    token_ = HVNotificationCenter::defaultCenter().addObserver(
        kLoginResultNotify, [this](const HVNotification& n) {
          std::lock_guard<std::mutex> lock(mu_);
          results_.push_back(HVDictionaryKit::dictionaryIntegerForKey(n.object, "errcode"));
        });
  }
  ~HeadlessShell() override { HVNotificationCenter::defaultCenter().removeObserver(token_); }
  // shared_from_this needs the shell to be owned by a shared_ptr already, as the fixture's
  // make_shared gives; otherwise it throws std::bad_weak_ptr.
  void Attach() { session_->authModel()->setDelegate(shared_from_this()); }
  void Detach() { session_->authModel()->setDelegate(nullptr); }

  // The login block: checks, the session's answer, then the connect 0.1 s later (1.5 s after an
  // account switch).
  void LoginBlock(const HVJSON& params) {
    auto model = session_->authModel();
    // The login is marked as the service's and earlier parameters are cleared before the checks,
    // so a rejected call leaves no stale parameters set.
    model->setIsPerformVpnServiceLogin(true);
    model->setVpnserviceLoginParams(std::nullopt);
    // Only a key present as an empty string fails; a missing key or a non-string value passes,
    // e.g. {"vpn_pass": ""} is rejected but {} is not.
    auto present_empty = [&](const char* key) {
      const HVJSON* value = hv_json_find(params, key);
      return value != nullptr && value->is_string() && value->get<std::string>().empty();
    };
    // The password is checked first, so parameters with both an empty password and an empty host
    // show only the password toast.
    if (present_empty("vpn_pass")) {
      HVXUIPort::shared()->kindlyAlertMessage(HVXText("TIP_INVALID_PASSWORD", "无效的口令"));
      return;
    }
    if (present_empty("vpn_host") || present_empty("vpn_port")) {
      HVXUIPort::shared()->kindlyAlertMessage(HVXText("BM_ADDR_MSG", "请输入正确的访问地址"));
      return;
    }
    // switched is read only after the check returns, so it counts only if the callback ran by
    // then.
    bool switched = false;
    const bool online =
        session_->checkIsOnlineWithLoginParamsNeedSwitchAccountLogin(params, [&](bool need) {
          if (!need) return;
          switched = true;
          // A switch logs the current account out first; this is why the connect then waits 1.5 s
          // instead of 0.1 s.
          session_->logout();
        });
    // Already online for these parameters, or the auth model busy: no connect is scheduled and
    // login_status stays as it was.
    if (online || model->isBusy()) return;
    const auto delay = std::chrono::milliseconds(switched ? 1500 : 100);
    // The task holds its own shared_ptr to the shell and a copy of params, so neither depends on
    // the caller's references when it runs.
    HVDispatch::main()->postAfter(delay, [self = shared_from_this(), params] {
      auto m = self->session_->authModel();
      // Stage 1 is stepped back once and then connected; any stage other than 0 or 1 drops the
      // connect entirely.
      if (m->stage() == 1) {
        m->goBack();
      } else if (m->stage() != 0) {
        return;
      }
      // login_status becomes 1 only when the delayed connect is actually made.
      self->login_status = 1;
      m->setVpnserviceLoginParams(params);
      m->connectHostPortRemember(hv_json_get_str(params, "vpn_host"),
                                 HVDictionaryKit::dictionaryIntegerForKey(params, "vpn_port"),
                                 false);
    });
  }
  // The logout block: offline without the session's "online" notice; the completion hops to
  // the main queue.
  void LogoutBlock() {
    // Reset before the checks, so it reads 0 even when nobody was logged in.
    login_status = 0;
    auto data = session_->userdata();
    // No user data, or a uid of 0 or below, means nothing to log out and logouts_done stays
    // unchanged.
    if (data == nullptr || data->uid <= 0) return;
    session_->logoutAndSendNotifyComplition(false, [self = shared_from_this()] {
      // The count rises on the main queue, so tests wait for it there rather than reading it when
      // the completion fires.
      HVDispatch::asyncMain([self] { ++self->logouts_done; });
    });
  }

  // A copy taken under the lock, like Events().
  std::vector<int64_t> Results() const {
    std::lock_guard<std::mutex> lock(mu_);
    return results_;
  }

  // ---- the login window's part ----
  void onAuthModelBusy(HVXAuthModel&, bool, const std::optional<std::string>&,
                       const std::optional<std::string>&) override {}
  // This and the other empty callbacks keep the shell silent; only success and errors reach tests,
  // through the result notice.
  void onAuthModelUpdateBusyMessage(HVXAuthModel&, const std::string&) override {}
  void onAuthModelChangeToStage(HVXAuthModel&, int64_t) override {}
  void onAuthModelChangeToFactor(HVXAuthModel&, uint64_t) override {}
  void onAuthModelQrcode(HVXAuthModel&, const std::optional<std::string>&, uint64_t) override {}
  void onAuthModelCodeCountdown(HVXAuthModel&, int64_t) override {}
  // Success always posts errcode 0; the bool argument is ignored.
  void onAuthModelAccomplished(HVXAuthModel&, bool) override {
    HVNotificationCenter::defaultCenter().post(kLoginResultNotify, HVJSON({{"errcode", 0}}));
  }
  // Only the code is posted; the message text is dropped, so Results holds codes alone.
  void onAuthModelOccurErrMsg(HVXAuthModel&, const std::string&, int64_t code) override {
    HVNotificationCenter::defaultCenter().post(kLoginResultNotify, HVJSON({{"errcode", code}}));
  }
  void onAuthModelInformativeText(HVXAuthModel&, const std::string&) override {}
  void onAuthModelPasswordTrack(HVXAuthModel&, std::shared_ptr<HVXAuthTrackItem>, int64_t,
                                Completion) override {}

  // 1 after a scheduled connect ran, 0 after LogoutBlock; logouts_done counts finished logout
  // completions.
  std::atomic<int> login_status{0};
  std::atomic<int> logouts_done{0};

 private:
  std::shared_ptr<HVXSessionModel> session_;
  mutable std::mutex mu_;
  std::vector<int64_t> results_;
  uint64_t token_ = 0;
};

}  // namespace hvtest
