/*
 * Drives the tunnel helper over a paired link and moves every state change onto the main queue
 * through OnMain. A start makes the peer if needed and joins the core port. When the link opens,
 * the helper is started on the pool with the core port and the link's port, and a ping is sent.
 * The helper's ping leads to "utun_start" with the tunnel options, and a successful start or
 * config reply stores the addresses and writes the crash record. A closed link, a failed liveness
 * check or a wake restarts the tunnel after a fixed delay, and the pending flag keeps restarts to
 * one at a time. Clean-up controllers send the crash record to a fresh helper as "utun_clean",
 * then let go of their link and of themselves.
 */
#include "app/control/tunnel/hvx_utun_controller.h"

#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "app/control/session/hvx_halvar.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_notification_center.h"
#include "platform/dbus/hv_logind.h"
#include "platform/plist/hv_plist.h"

namespace {

// One mutex guards both test hooks.
std::mutex g_scheduler_mu;
HVXUTUNController::Scheduler g_scheduler;  // guarded by g_scheduler_mu
std::function<int64_t()> g_core_port;      // guarded by g_scheduler_mu

// Clean-up controllers, kept until their link closes. Main thread only.
std::vector<std::shared_ptr<HVXUTUNController>>& Cleaners() {
  static std::vector<std::shared_ptr<HVXUTUNController>> cleaners;
  return cleaners;
}

// The hook is copied under the lock and called after the lock is released, so a hook that sets a
// hook or reads the port does not deadlock.
void Schedule(std::chrono::milliseconds delay, HVTask task) {
  HVXUTUNController::Scheduler scheduler;
  {
    std::lock_guard<std::mutex> lock(g_scheduler_mu);
    scheduler = g_scheduler;
  }
  if (scheduler) {
    scheduler(delay, std::move(task));
  } else {
    HVDispatch::main()->postAfter(delay, std::move(task));
  }
}

// Same copy-then-call pattern. The fallback parses the core's port text in base 10, for example
// "8443" to 8443; text that does not parse gives 0.
int64_t CorePort() {
  std::function<int64_t()> source;
  {
    std::lock_guard<std::mutex> lock(g_scheduler_mu);
    source = g_core_port;
  }
  if (source) return source();
  return strtoll(HVXHalvar::getPort().c_str(), nullptr, 10);
}

const char* YesNo(bool flag) {
  return flag ? "YES" : "NO";
}

// The result is ignored, so a missing record is not an error.
void DeleteRecord() {
  unlink(HVXVPNTunController::crashRecordPath().c_str());
}

}  // namespace

void HVXUTUNController::setScheduler(Scheduler scheduler) {
  std::lock_guard<std::mutex> lock(g_scheduler_mu);
  g_scheduler = std::move(scheduler);
}

void HVXUTUNController::setCorePortSource(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> lock(g_scheduler_mu);
  g_core_port = std::move(source);
}

// The constructor is private, hence the plain new. OnMain needs weak_from_this, which works only
// once a shared_ptr owns the object, so the sleep listener is installed after construction.
// Clean-up controllers never listen for sleep.
std::shared_ptr<HVXUTUNController> HVXUTUNController::create(bool cleaner) {
  std::shared_ptr<HVXUTUNController> controller(new HVXUTUNController(cleaner));
  if (!cleaner) {
    controller->OnMain(
        [](HVXUTUNController& self) { self.installPowerNotificationReceiver(true); });
  }
  return controller;
}

// The sleep watcher goes first. The peer is moved into the posted task, which keeps it alive until
// the main thread abolishes it.
HVXUTUNController::~HVXUTUNController() {
  sleep_.reset();
  if (peer_ == nullptr) return;
  // The last owner may be a pool task; the link itself is the main thread's.
  if (HVDispatch::isMainThread()) {
    peer_->abolish();
  } else {
    HVDispatch::main()->post([peer = std::move(peer_)] { peer->abolish(); });
  }
}

// Off the main thread only a weak pointer is posted; if the controller is gone by the time the
// task runs, fn is dropped without running.
void HVXUTUNController::OnMain(std::function<void(HVXUTUNController&)> fn) {
  if (HVDispatch::isMainThread()) {
    fn(*this);
    return;
  }
  std::weak_ptr<HVXUTUNController> weak = weak_from_this();
  HVDispatch::main()->post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

std::string HVXUTUNController::ipAddress() const {
  std::lock_guard<std::mutex> lock(text_mu_);
  return ipaddr_;
}

std::string HVXUTUNController::ifName() const {
  std::lock_guard<std::mutex> lock(text_mu_);
  return ifname_;
}

// exchange makes the read and the write one step, so each real change is logged once even when
// threads race.
void HVXUTUNController::SetStatus(int64_t status) {
  const int64_t old = tunnel_status_.exchange(status);
  if (old != status) {
    HVLog(2, "[trace][vpncli][HVXUTUNController tunnelStatus]%lld -> %lld",
          static_cast<long long>(old), static_cast<long long>(status));
  }
}

// The title is unused. The peer is made lazily. A start while Starting or Connected only sets
// started. From Initial or Stopped it goes straight to utunStart when the link is up; otherwise it
// joins, and utunStart follows the helper's ping.
void HVXUTUNController::startTunnelWithTitle(const std::string&) {
  OnMain([](HVXUTUNController& self) {
    HVLog(2, "[trace][vpncli][HVXUTUNController startTunnelWithTitle:]");
    self.started_.store(true);
    if (self.peer_ == nullptr) {
      self.peer_ = HVPairPeer::create();
      self.peer_->setDelegate(self.weak_from_this());
    }
    const int64_t status = self.tunStatus();
    if (status != kInitial && status != kStopped) return;
    self.SetStatus(kStarting);
    if (self.peer_->connected()) {
      self.utunStart();
    } else {
      self.startPeer();
    }
  });
}

void HVXUTUNController::startPeer() {
  if (peer_ == nullptr || peer_->connected()) return;
  peer_->joinPeerName(CorePort(), 0, std::string("utun_control"));
}

// "utun_stop" goes out only from Starting or Connected. The status becomes Stopped even when the
// link is down and nothing was sent.
void HVXUTUNController::stopTunnel() {
  OnMain([](HVXUTUNController& self) {
    HVLog(2, "[trace][vpncli][HVXUTUNController stopTunnel]");
    self.started_.store(false);
    if (self.tunStatus() > kStopped) self.Send("utun_stop");
    self.SetStatus(kStopped);
  });
}

// Runs from the periodic check. An idle tunnel is restarted. Otherwise a liveness probe is sent:
// with the link up, its reply comes back through pairpeerHandleRequest; with the link down, Send
// calls the callback with errcode -1, which is non-zero, so the tunnel stops and restarts after
// 1000 ms.
void HVXUTUNController::timingCheckAndConnect() {
  OnMain([](HVXUTUNController& self) {
    if (!self.started()) return;
    const int64_t status = self.tunStatus();
    if (status == kInitial || status == kStopped) {
      self.restartTunnel(kRetryDelayMs);
      return;
    }
    std::weak_ptr<HVXUTUNController> weak = self.weak_from_this();
    // Called only when the link is down.
    self.Send("utun_alive", HVJSON(HVJSONObject()), [weak](const HVJSON& reply) {
      auto controller = weak.lock();
      if (controller == nullptr || hv_json_get_int64(reply, "utun_errcode") == 0) return;
      controller->SetStatus(kStopped);
      controller->restartTunnel(kRetryDelayMs);
    });
  });
}

// A restart while one is pending is dropped, so a burst of failures gives one stop and one start.
// This stopTunnel runs at once, because the code is already on the main queue.
void HVXUTUNController::restartTunnel(int64_t milliseconds) {
  OnMain([milliseconds](HVXUTUNController& self) {
    if (self.pending()) return;
    HVLog(2, "[trace][vpncli]restartTunnel");
    self.pending_.store(true);
    self.stopTunnel();
    std::weak_ptr<HVXUTUNController> weak = self.weak_from_this();
    // The task is wrapped in OnMain as well, so a test scheduler that runs it on another thread
    // still changes state only on the main queue.
    Schedule(std::chrono::milliseconds(milliseconds), [weak] {
      auto controller = weak.lock();
      if (controller == nullptr) return;
      controller->OnMain([](HVXUTUNController& c) {
        // The old link reports its close while started is off, so it starts nothing itself.
        if (c.peer_ != nullptr) c.peer_->disconnect();
        c.startTunnelWithTitle("");
        c.pending_.store(false);
      });
    });
  });
}

void HVXUTUNController::controlCommand(const std::string& command, const HVJSON& param,
                                       CommandCompletion completion) {
  OnMain([command, param, completion = std::move(completion)](HVXUTUNController& self) {
    self.Send(command, param, completion);
  });
}

// A parameter that is not an object is replaced by an empty one. With the link up the completion
// is never called, because replies come back as requests.
void HVXUTUNController::Send(const std::string& command, const HVJSON& param,
                             CommandCompletion completion) {
  HVJSON message = param.is_object() ? param : HVJSON(HVJSONObject());
  message["utun_cmd"] = command == "get_status" ? std::string("utun_status") : command;
  if (peer_ != nullptr && peer_->connected()) {
    peer_->writeRequest(message);
    return;
  }
  if (completion) completion(HVJSON(HVJSONObject{{"utun_errcode", -1}}));
}

// The options answer is moved onto the main queue by OnMain, whatever thread it comes on. No
// options stops the tunnel.
void HVXUTUNController::utunStart() {
  std::weak_ptr<HVXUTUNController> weak = weak_from_this();
  makeTunnelOptions([weak](std::optional<HVJSON> options) {
    auto controller = weak.lock();
    if (controller == nullptr) return;
    controller->OnMain([options = std::move(options)](HVXUTUNController& self) {
      if (!options) {
        self.stopTunnel();
        return;
      }
      self.SetStatus(kStarting);
      self.Send("utun_start", *options);
    });
  });
}

// A port of 1 or more means the link opened; anything else means it closed. The helper is started
// without waiting, with the core port and this link's port as its two arguments. The ping is sent
// at once, without waiting for the helper.
void HVXUTUNController::pairpeerHandleOpened(HVPairPeer& peer, int64_t port) {
  if (&peer != peer_.get()) return;  // a link this controller has let go of
  if (port >= 1) {
    const int64_t core_port = CorePort();
    std::shared_ptr<HVXHelperLauncher> helper = launcher();
    // Installing may wait on an administrator prompt: never on the main queue.
    if (helper != nullptr) {
      HVDispatch::async([helper, core_port, port] {
        helper->hatch(true, {std::to_string(core_port), std::to_string(port)}, false);
      });
    }
    HVLog(2, "[trace][vpncli][HVXUTUNController pairpeer:handleOpened:]started=%s",
          YesNo(started()));
    Send("utun_ping");
    return;
  }
  HVLog(2, "[trace][vpncli]utun peer connection broken, status=%lld",
        static_cast<long long>(tunStatus()));
  // A clean-up controller has finished its one job once its link closes.
  if (cleaner_) {
    DropPeer();
    Forget();
    return;
  }
  // A link closed on purpose by stop or restart finds started off and is ignored here, so it
  // starts nothing itself. Otherwise, after clean-up and the notice, the restart waits 2000 ms.
  if (!started()) return;
  cleanup();
  HVNotificationCenter::defaultCenter().post("HVXNotifyTopicTunnel", HVJSON(false));
  restartTunnel(kLinkClosedDelayMs);
}

void HVXUTUNController::pairpeerHandleRequest(HVPairPeer& peer, const HVJSON& request) {
  if (&peer != peer_.get() || !request.is_object()) return;
  const std::string cmd = hv_json_get_str(request, "utun_cmd");
  const int64_t errcode = hv_json_get_int64(request, "utun_errcode");
  // A normal controller answers the ping by starting the tunnel. A clean-up one reads the crash
  // record and deletes it before sending, so it is sent at most once. An unreadable or non-object
  // record goes out as an empty object.
  if (cmd == "utun_ping") {
    if (!cleaner_) {
      utunStart();
      return;
    }
    std::optional<HVPlistValue> record = hv_plist_read_file(crashRecordPath());
    DeleteRecord();
    HVJSON content = record ? hv_plist_to_json(*record) : HVJSON(HVJSONObject());
    if (!content.is_object()) content = HVJSON(HVJSONObject());
    Send("utun_clean", content);
  } else if (cmd == "utun_start" || cmd == "utun_config") {
    // Only a successful start or config reply is stored and marks the tunnel connected.
    if (errcode != 0) return;
    TakeReply(request);
  } else if (cmd == "utun_stop") {
    if (peer_ != nullptr) peer_->disconnect();
    SetStatus(kStopped);
    DeleteRecord();
  } else if (cmd == "utun_alive") {
    if (errcode == 0) return;
    if (errcode == kSessionMissing) {
      SessionMissing();
      return;
    }
    SetStatus(kStopped);
    restartTunnel(kRetryDelayMs);
  } else if (cmd == "utun_auth") {
    // The key is checked explicitly, so an auth message without an errcode never counts as
    // session-missing.
    if (request.contains("utun_errcode") && errcode == kSessionMissing) SessionMissing();
  } else if (cmd == "utun_clean") {
    // Only a clean-up controller acts on the clean-up reply, by dropping its link and itself.
    if (!cleaner_) return;
    DropPeer();
    Forget();
  }
}

void HVXUTUNController::TakeReply(const HVJSON& reply) {
  std::string joined;
  for (const char* key : {"utun_ipv4", "utun_ipv6"}) {
    const std::string address = hv_json_get_str(reply, key);
    if (address.empty()) continue;
    if (!joined.empty()) joined += ",";
    joined += address;
  }
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    if (!joined.empty()) ipaddr_ = joined;
    ifname_ = hv_json_get_str(reply, "ifname");
  }
  SetStatus(kConnected);
  if (!hv_plist_write_file(crashRecordPath(), hv_plist_from_json(reply))) {
    HVLog(2, "[trace][vpncli][HVXUTUNController pairpeer:handleRequest:]crash record not written");
  }
  HVNotificationCenter::defaultCenter().post("HVXNotifyTopicTunnel", HVJSON(true));
}

void HVXUTUNController::SessionMissing() {
  stopTunnel();
  HVNotificationCenter::defaultCenter().post("HVXNotifyTopicSession",
                                             HVJSON("HVXNotifySessionObjectOffline"));
}

// peer_ is emptied before abolish, so any later callback from that peer fails the identity check
// in the handlers.
void HVXUTUNController::DropPeer() {
  if (peer_ == nullptr) return;
  std::shared_ptr<HVPairPeer> peer = std::move(peer_);
  peer->abolish();
}

// Non-cleaners return at once, and only the first match is removed. The list may hold the last
// owner; moving it into a posted no-op task delays the destructor until the current call has
// returned.
void HVXUTUNController::Forget() {
  if (!cleaner_) return;
  auto& cleaners = Cleaners();
  for (auto it = cleaners.begin(); it != cleaners.end(); ++it) {
    if (it->get() == this) {
      // The caller may be this controller itself: let it finish before it goes.
      std::shared_ptr<HVXUTUNController> keep = std::move(*it);
      cleaners.erase(it);
      HVDispatch::main()->post([keep] {});
      return;
    }
  }
}

// The peer is set before the join, and the controller is kept in the list so it outlives this
// call.
void HVXUTUNController::startCleaner() {
  std::shared_ptr<HVXUTUNController> cleaner = create(true);
  cleaner->peer_ = HVPairPeer::create();
  cleaner->peer_->setDelegate(cleaner);
  Cleaners().push_back(cleaner);
  cleaner->startPeer();
}

size_t HVXUTUNController::cleanerCount() {
  return Cleaners().size();
}

// The pool task holds the watcher only weakly: if the watcher was replaced or reset meanwhile, no
// lock is released.
void HVXUTUNController::receiveSleepNote(const std::string& name) {
  OnMain([name](HVXUTUNController& self) {
    HVLog(2, "[trace][vpncli]receiveSleepNote: %s", name.c_str());
    std::weak_ptr<HVLogindSleep> watcher = self.sleep_;
    // The helper's DNS restore blocks: it runs on the pool, and the sleep lock goes once it ended.
    HVDispatch::async([watcher] {
      checkSysDNSChangedByNCAndRestore();
      if (auto lock = watcher.lock()) lock->releaseDelayLock();
    });
  });
}

// The delay lock is taken again for the next sleep. With peer_ gone, the restart's stopTunnel
// sends nothing but sets Stopped, and after 1000 ms startTunnelWithTitle makes a new peer.
void HVXUTUNController::receiveWakeNote(const std::string& name) {
  OnMain([name](HVXUTUNController& self) {
    HVLog(2, "[trace][vpncli]receiveWakeNote: %s", name.c_str());
    if (self.sleep_ != nullptr) self.sleep_->takeDelayLock();
    // The helper sees its link closed and ends; the old link tells us nothing more.
    self.DropPeer();
    if (self.started()) self.restartTunnel(kRetryDelayMs);
  });
}

// The old watcher is reset first, so a second call replaces it. If the start fails, sleep_ stays
// empty and the failure is only logged.
void HVXUTUNController::installPowerNotificationReceiver(bool on) {
  sleep_.reset();
  if (!on) return;
  std::weak_ptr<HVXUTUNController> weak = weak_from_this();
  auto watcher = std::make_shared<HVLogindSleep>([weak](bool sleeping) {
    // On the bus thread: hand the news to the main queue.
    HVDispatch::main()->post([weak, sleeping] {
      auto controller = weak.lock();
      if (controller == nullptr) return;
      if (sleeping) {
        controller->receiveSleepNote("PrepareForSleep(true)");
      } else {
        controller->receiveWakeNote("PrepareForSleep(false)");
      }
    });
  });
  std::string error;
  if (!watcher->start(&error)) {
    HVLog(2, "[trace][vpncli][HVXUTUNController installPowerNotificationReceiver:]%s",
          error.c_str());
    return;
  }
  sleep_ = std::move(watcher);
}
