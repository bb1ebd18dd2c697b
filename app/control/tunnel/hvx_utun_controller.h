#pragma once
// The tunnel controller proper: a paired control link through the core port to the helper
// halvlink, which it starts with the core port and the link's port, the "utun_start" options,
// the helper's replies, the periodic check, restarts by fixed delays, the stop at logout, sleep
// and wake, and the clean-up helper after a crash.
//
// Its state (tunnelStatus, started, pending, the peer) changes on the main queue only: calls
// from other threads are posted there. The reads may come from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/control/tunnel/hvx_vpn_tun_controller.h"
#include "client/broker/hv_pair_peer.h"
#include "platform/dispatch/hv_dispatch.h"

class HVLogindSleep;

class HVXUTUNController : public HVXVPNTunController,
                          public HVPairPeerDelegate,
                          public std::enable_shared_from_this<HVXUTUNController> {
 public:
  // Ordered from least to most active.
  enum Status : int64_t { kInitial = 0, kStopped = 1, kStarting = 2, kConnected = 3 };

  // Runs task on the main queue once delay has passed (restarts). Tests put their own clock in.
  using Scheduler = std::function<void(std::chrono::milliseconds delay, HVTask task)>;
  static void setScheduler(Scheduler scheduler);
  // Where the core port comes from (the core front unless set).
  static void setCorePortSource(std::function<int64_t()> source);

  // A controller; a clean-up one (cleaner) only takes a crash record to a fresh helper and
  // listens for no sleep.
  static std::shared_ptr<HVXUTUNController> create(bool cleaner = false);
  ~HVXUTUNController() override;

  // Reads: any thread.
  std::string ipAddress() const override;
  std::string ifName() const override;
  int64_t tunStatus() const override { return tunnel_status_.load(); }
  bool connected() const override { return tunStatus() == kConnected; }
  bool started() const { return started_.load(); }
  bool pending() const { return pending_.load(); }
  bool cleaner() const { return cleaner_; }

  // Any thread; the work runs on the main queue.
  void startTunnelWithTitle(const std::string& title) override;
  void stopTunnel() override;
  void timingCheckAndConnect() override;
  // Sends {param..., "utun_cmd": command} ("get_status" goes as "utun_status") when the link is
  // up; else completion, when given, gets {"utun_errcode": -1}. Replies come as requests.
  void controlCommand(const std::string& command, const HVJSON& param,
                      CommandCompletion completion) override;
  void restartTunnel(int64_t milliseconds);

  // Main thread.
  void utunStart();
  void startPeer();
  void pairpeerHandleOpened(HVPairPeer& peer, int64_t port) override;
  void pairpeerHandleRequest(HVPairPeer& peer, const HVJSON& request) override;
  void receiveSleepNote(const std::string& name);
  void receiveWakeNote(const std::string& name);
  // Listens for logind's sleep and wake (on) or stops (off); holds the sleep delay lock while
  // listening and awake.
  void installPowerNotificationReceiver(bool on);
  const std::shared_ptr<HVPairPeer>& peer() const { return peer_; }
  HVLogindSleep* sleepWatcher() const { return sleep_.get(); }

  // Starts a clean-up controller and keeps it until its link closes. Main thread.
  static void startCleaner();
  // Clean-up controllers alive now. Main thread.
  static size_t cleanerCount();

  static constexpr int64_t kSessionMissing = 0x02000404;
  static constexpr int64_t kLinkClosedDelayMs = 2000;
  static constexpr int64_t kRetryDelayMs = 1000;

 private:
  explicit HVXUTUNController(bool cleaner) : cleaner_(cleaner) {}

  // Runs fn with this controller on the main queue: now when called there.
  void OnMain(std::function<void(HVXUTUNController&)> fn);
  void SetStatus(int64_t status);
  void Send(const std::string& command, const HVJSON& param = HVJSON(HVJSONObject()),
            CommandCompletion completion = nullptr);
  void TakeReply(const HVJSON& reply);
  void SessionMissing();
  void DropPeer();
  void Forget();

  const bool cleaner_;
  std::atomic<int64_t> tunnel_status_{kInitial};
  std::atomic<bool> started_{false};
  std::atomic<bool> pending_{false};
  std::shared_ptr<HVPairPeer> peer_;      // main thread
  std::shared_ptr<HVLogindSleep> sleep_;  // main thread
  mutable std::mutex text_mu_;
  std::string ifname_;  // guarded by text_mu_
  std::string ipaddr_;  // guarded by text_mu_
};
