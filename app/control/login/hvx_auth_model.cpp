// The login model's state, its notifications, the connect with its address probe and the
// portal answer.

#include "app/control/login/hvx_auth_model.h"

#include <cinttypes>
#include <sstream>

#include "app/control/hvx_ui_port.h"
#include "app/control/session/hvx_halvar.h"
#include "app/control/tunnel/hvx_vpn_tun_controller.h"
#include "client/broker/gateway/hv_sac_broker.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_ip_kit.h"
#include "core/runtime/hv_settings.h"

namespace {

std::string TaskKey(const std::string& address, int64_t port) {
  return address + "_" + std::to_string(port);
}

// Comma-separated list with empty items dropped and no trimming: "a,,b," gives {"a","b"}, while
// "a, b" gives "a" and " b".
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

// The constructor is private so that every model lives in a shared_ptr, which weak_from_this in
// deliver and connect requires. A null record falls back to the shared record.
std::shared_ptr<HVXAuthModel> HVXAuthModel::create(std::shared_ptr<HVXAuthRecord> record) {
  std::shared_ptr<HVXAuthModel> model(new HVXAuthModel());
  model->init(record != nullptr ? std::move(record) : HVXAuthRecord::sharedRecord());
  return model;
}

HVXAuthModel::~HVXAuthModel() = default;

// Starts from cleanup, which also aborts any pending portal attempts, then copies the gateway from
// the record. vpn_ip_ starts as the host name until an answer names the address that replied.
void HVXAuthModel::init(std::shared_ptr<HVXAuthRecord> record) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  cleanup();
  record_ = std::move(record);
  vpn_host_ = record_->vpn_host();
  vpn_ip_ = vpn_host_;
  vpn_port_ = record_->vpn_port();
  qrcodePreferential_ = true;
  qrcodePushEnable_ = true;
  // A flag already in the settings is read (true if unreadable); a missing one is stored as true,
  // so later reads find it set.
  if (HVSettings::Find(kHVXSettingAutoLoginFlag).has_value()) {
    isRemeberAutoLogin_ = HVSettings::GetBool(kHVXSettingAutoLoginFlag, true);
  } else {
    isRemeberAutoLogin_ = true;
    HVSettings::StoreUserBool(kHVXSettingAutoLoginFlag, true);
  }
}

// Resets the login to its clean state. abortRequest here posts a busy-off notice only when a
// connect was running.
void HVXAuthModel::cleanup() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  notice_ = true;
  remember_ = false;
  tracks_.clear();
  abortRequest();
  stage_ = 0;
  factor_ = kHVXFactorPassword;
  accomplished_ = false;
  portalInfo_.reset();
  authIndex_ = -1;
  qrcodeInfo_.reset();
  cancelCountdownInterval();
  countdownTime_ = 0;
  clearChain();
}

// Bumping chainGeneration_ makes any delayed submission that captured the old number see a
// different chain.
void HVXAuthModel::clearChain() {
  chain_.clear();
  ++chainGeneration_;
}

// ---- notifications ----

void HVXAuthModel::deliver(std::function<void(HVXAuthModel&, HVXAuthModelDelegate&)> fn,
                           bool always_async, std::chrono::milliseconds delay) {
  // Runs inline only on the main thread with no delay and no forced async. Otherwise the task
  // holds the model weakly and reads the delegate when it runs, so a model freed meanwhile or a
  // delegate cleared meanwhile gets nothing.
  auto queue = HVDispatch::main();
  if (!always_async && delay.count() == 0 && queue->isMain()) {
    std::shared_ptr<HVXAuthModelDelegate> d = delegate();
    if (d) fn(*this, *d);
    return;
  }
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  HVTask task = [weak, fn = std::move(fn)] {
    std::shared_ptr<HVXAuthModel> self = weak.lock();
    if (!self) return;
    std::shared_ptr<HVXAuthModelDelegate> d = self->delegate();
    if (d) fn(*self, *d);
  };
  if (delay.count() > 0) {
    queue->postAfter(delay, std::move(task));
  } else {
    queue->post(std::move(task));
  }
}

void HVXAuthModel::notifyBusy(bool busy, const std::optional<std::string>& reason,
                              const std::optional<std::string>& message) {
  // Stored before the delegate check so isBusy is correct even with no observer.
  busy_.store(busy);
  if (!delegate()) return;
  // On the main thread deliver runs inline, so the passed flag is still current.
  if (HVDispatch::isMainThread()) {
    deliver([busy, reason, message](HVXAuthModel& m, HVXAuthModelDelegate& d) {
      d.onAuthModelBusy(m, busy, reason, message);
    });
  } else {
    // The flag at delivery: a step that ended meanwhile is not reported as running.
    deliver([reason, message](HVXAuthModel& m, HVXAuthModelDelegate& d) {
      d.onAuthModelBusy(m, m.isBusy(), reason, message);
    });
  }
}

void HVXAuthModel::updateBusyMessage(const std::string& message) {
  deliver([message](HVXAuthModel& m, HVXAuthModelDelegate& d) {
    d.onAuthModelUpdateBusyMessage(m, message);
  });
}

// Unchanged stages send nothing. The notice reads stage() when it runs, so quick successive
// changes each report the latest stage.
void HVXAuthModel::notifyChangedStage(int64_t stage) {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (stage_ == stage) return;
    stage_ = stage;
    countdownTime_ = 0;
  }
  deliver(
      [](HVXAuthModel& m, HVXAuthModelDelegate& d) { d.onAuthModelChangeToStage(m, m.stage()); });
}

// The factor is always stored, but it is announced only while notice_ is set, and always posted
// rather than run inline.
void HVXAuthModel::notifyChangedFactor(uint64_t factor) {
  bool notice;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    factor_ = factor;
    countdownTime_ = 0;
    notice = notice_;
  }
  if (!notice) return;
  deliver(
      [](HVXAuthModel& m, HVXAuthModelDelegate& d) { d.onAuthModelChangeToFactor(m, m.factor()); },
      true);
}

// An empty text sends no notice at all.
void HVXAuthModel::notifyErrMsg(const std::string& text, int64_t errcode) {
  if (text.empty()) return;
  deliver([text, errcode](HVXAuthModel& m, HVXAuthModelDelegate& d) {
    d.onAuthModelOccurErrMsg(m, text, errcode);
  });
}

void HVXAuthModel::notifyInformativeText(const std::string& text) {
  if (text.empty()) return;
  deliver(
      [text](HVXAuthModel& m, HVXAuthModelDelegate& d) { d.onAuthModelInformativeText(m, text); });
}

void HVXAuthModel::notifyQRCode(const std::optional<std::string>& qrcode, uint64_t status) {
  deliver([qrcode, status](HVXAuthModel& m, HVXAuthModelDelegate& d) {
    d.onAuthModelQrcode(m, qrcode, status);
  });
}

void HVXAuthModel::notifyTokenCountdown(int64_t seconds) {
  deliver([seconds](HVXAuthModel& m, HVXAuthModelDelegate& d) {
    d.onAuthModelCodeCountdown(m, seconds);
  });
}

// Both values are stored; only reaching true is announced.
void HVXAuthModel::notifyAccomplished(bool accomplished) {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    accomplished_ = accomplished;
  }
  if (!accomplished) return;
  deliver([](HVXAuthModel& m, HVXAuthModelDelegate& d) { d.onAuthModelAccomplished(m, true); });
}

// Always posted, 200 ms late; this fixed delay is not multiplied by the test time scale.
void HVXAuthModel::notifyPasswordTrack(std::shared_ptr<HVXAuthTrackItem> item, int64_t errcode,
                                       std::function<void()> completion) {
  deliver(
      [item, errcode, completion](HVXAuthModel& m, HVXAuthModelDelegate& d) {
        d.onAuthModelPasswordTrack(m, item, errcode, completion);
      },
      true, std::chrono::milliseconds(200));
}

// Same 200 ms posting as the password track, and dropped unless the delegate opts in.
void HVXAuthModel::notifyAccountUnlookTrack(std::shared_ptr<HVXAuthTrackItem> item, int64_t errcode,
                                            const std::string& errmsg,
                                            std::function<void()> completion) {
  deliver(
      [item, errcode, errmsg, completion](HVXAuthModel& m, HVXAuthModelDelegate& d) {
        if (d.respondsToAccountUnlookTrack()) {
          d.onAuthModelAccountUnlookTrack(m, item, errcode, errmsg, completion);
        }
      },
      true, std::chrono::milliseconds(200));
}

// ---- connect ----

void HVXAuthModel::connectHostPortRemember(const std::string& host, int64_t port, bool remember,
                                           bool auto_login) {
  // Resets every piece of per-login state under one lock hold, so no answer of the previous
  // connect can see a half-reset model. abortRequest first ends a running connect (busy off), and
  // the busy-on notice below follows it.
  HVLog(2, "[debug][vpncli][HVXAuthModel connectHost:port:remember:autoLogin:]%s_%" PRId64,
        host.c_str(), port);
  uint64_t generation;
  std::string vpn_host;
  int64_t vpn_port;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    abortRequest();
    forceRequestVCode_ = false;
    stage_ = 0;
    factor_ = kHVXFactorPassword;
    accomplished_ = false;
    portalInfo_.reset();
    authIndex_ = -1;
    qrcodeInfo_.reset();
    countdownTime_ = 0;
    clearChain();
    tracks_.clear();
    vpn_host_ = host;
    // Port 0 means the default, for example connect("vpn.example", 0) targets 443.
    vpn_port_ = port == 0 ? 443 : port;
    remember_ = remember;
    autoLogin_ = auto_login;
    // The ticket that probe, each attempt and each answer compare against; any later connect or
    // abort invalidates it.
    generation = ++connectGeneration_;
    connecting_ = true;
    vpn_host = vpn_host_;
    vpn_port = vpn_port_;
  }
  // The owner and the tunnel are told outside the lock.
  if (auto owner = owner_.lock()) owner->updateHostPort(vpn_host, vpn_port);
  HVXVPNTunController::cleanup();
  notifyBusy(true, "get_portal", HVXText("CONNECTTING", "正在连接"));
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  // Waits scaled(0.2) on the main queue (200 ms at scale 1, 20 ms at 0.1), then probes on the pool
  // because name resolution blocks.
  HVDispatch::main()->postAfter(scaled(0.2), [weak, generation] {
    HVDispatch::async([weak, generation] {
      if (auto self = weak.lock()) self->probe(generation);
    });
  });
}

// Reads the target under the lock, resolves without it, and checks the ticket again before
// entering any task, since a new connect or abort may happen during resolution.
void HVXAuthModel::probe(uint64_t generation) {
  std::string host;
  int64_t port;
  Resolver resolver;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (generation != connectGeneration_ || !connecting_) return;
    host = vpn_host_;
    port = vpn_port_;
    resolver = resolver_;
  }
  std::vector<std::string> addresses;
  const auto probe_hosts = SplitList(HVSettings::GetString(kHVXSettingLoginProbeHosts, ""));
  // Only hosts named in the probe setting are resolved. The test resolver is used when one is set,
  // otherwise an IPv4-only lookup.
  if (std::find(probe_hosts.begin(), probe_hosts.end(), host) != probe_hosts.end()) {
    addresses = resolver ? resolver(host) : HVIPKit::addrByNameIpv4Only(host, false);
    std::string joined;
    for (const std::string& a : addresses) joined += (joined.empty() ? "" : ", ") + a;
    char line[1024];
    snprintf(line, sizeof(line), "[HVXAuthModel probe]Resolved %zu ip addresses for %s: [%s]",
             addresses.size(), host.c_str(), joined.c_str());
    HVLog(2, "[info ][vpncli]%s", line);
    HVXHalvar::consoleLine(std::string("[info ]") + line);
  }
  // With fewer than two addresses only the host name itself is tried: one resolved address, or
  // none, gives one attempt on the name.
  if (addresses.size() < 2) addresses = {host};
  // Every attempt's task is in the table before any request goes out, so that the first
  // taken answer can abort every other attempt.
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (generation != connectGeneration_ || !connecting_) return;
    for (const std::string& address : addresses) {
      pendingTasks_[TaskKey(address, port)] = std::make_shared<HVPortalMsgTask>();
    }
  }
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  for (const std::string& address : addresses) {
    HVDispatch::async([weak, address, port, host, generation] {
      if (auto self = weak.lock()) self->tryConnectAddressPortSni(address, port, host, generation);
    });
  }
}

// One attempt per address, run on the pool. It logs, joins the task table, fetches the error
// texts, then starts the portal request with the gateway name as SNI.
void HVXAuthModel::tryConnectAddressPortSni(const std::string& address, int64_t port,
                                            const std::string& sni, uint64_t generation) {
  char line[1024];
  snprintf(line, sizeof(line),
           "[HVXAuthModel tryConnectAddress:port:sni:]address=%s_%" PRId64 ", sni=%s",
           address.c_str(), port, sni.c_str());
  HVLog(2, "[info ][vpncli]%s", line);
  HVXHalvar::consoleLine(std::string("[info ]") + line);
  const std::string key = TaskKey(address, port);
  std::shared_ptr<HVPortalMsgTask> task;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // An attempt that starts after its connect has taken an answer (or was aborted) must not
    // enter the table again: nothing would abort its request.
    if (generation != connectGeneration_ || !connecting_) return;
    auto it = pendingTasks_.find(key);
    // A missing entry is created, so the attempt still sits in the table that abortRequest and the
    // first answer walk.
    if (it == pendingTasks_.end()) {
      it = pendingTasks_.emplace(key, std::make_shared<HVPortalMsgTask>()).first;
    }
    task = it->second;
  }
  HVJSON param = HVJSONObject{
      {"host", address}, {"sni", sni}, {"timeout", "10"}, {"port", std::to_string(port)}};
  // Blocking gateway command run without the lock, carrying this attempt's address, SNI, port and
  // a timeout of "10".
  HVLibHalvar::executeEnhancedCmdParam("sys_upgrade_error_messages", param);
  {
    // The connect may have ended while the error texts came.
    std::lock_guard<std::recursive_mutex> lock(mu_);
    const auto it = pendingTasks_.find(key);
    // Stops when the task was aborted, or its entry is gone or now holds another connect's task.
    if (task->aborted() || it == pendingTasks_.end() || it->second != task) return;
  }
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  // The request handle is kept in the task so that abort reaches it. The callback holds the model
  // weakly and handles the answer under the lock.
  task->setBrokerRequest(HVSACBroker::asyncGetPortalHostPortSniCompletion(
      address, port, sni, [weak, generation](const HVBrokerRsp& rsp) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::recursive_mutex> lock(self->mu_);
        self->onSucceedGetPortalRsp(rsp, generation);
      }));
}

// Aborts and forgets every pending attempt. The ticket bump also makes probes and attempts already
// queued return at their checks.
void HVXAuthModel::abortRequest() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (auto& [key, task] : pendingTasks_) task->abort();
  pendingTasks_.clear();
  // An aborted connect ends its busy state: nothing else would, and a busy model refuses the
  // local VPN-service logins.
  if (connecting_) {
    connecting_ = false;
    ++connectGeneration_;
    notifyBusy(false, std::nullopt, std::nullopt);
  }
}

// Handles failed answers as well as good ones. With several attempts pending, a failed answer only
// drops its own entry and the first good one aborts the rest. With one left, even a failure is
// taken. For example, with three addresses where the first two fail, the table shrinks to one and
// the third answer is reported whatever its code.
void HVXAuthModel::onSucceedGetPortalRsp(const HVBrokerRsp& rsp, uint64_t generation) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const std::string host = rsp.host.value_or("");
  const std::string key = TaskKey(host, rsp.port);
  // Only an answer of the running connect whose attempt is still pending is taken.
  if (generation != connectGeneration_ || !connecting_ || pendingTasks_.count(key) == 0) {
    return;
  }
  if (pendingTasks_.size() >= 2) {
    if (rsp.errcode() != 0) {
      pendingTasks_.erase(key);
      return;
    }
    for (auto& [k, task] : pendingTasks_) {
      if (k != key) task->abort();
    }
  }
  pendingTasks_.clear();
  connecting_ = false;
  HVLog(2, "[trace][vpncli]onSucceedGetPortalRsp Process %s:%" PRId64 " errcode=%08" PRIX64,
        host.c_str(), rsp.port, static_cast<uint64_t>(rsp.errcode()));
  const auto* data = rsp.dataAs<std::shared_ptr<HVPortalInfo>>();
  // A zero code with no portal data is still a failure and is reported with a non-zero code.
  if (rsp.errcode() != 0 || data == nullptr || *data == nullptr) {
    const int64_t code = rsp.errcode() != 0 ? rsp.errcode() : 0x0FFFFFFF;
    notifyErrMsg(HVXText("CONNECT_FAIL", "连接服务器失败：") + " " + rsp.errmsg().value_or(""),
                 code);
    // connecting_ is already false here, so abortRequest would no longer clear busy; this does.
    notifyBusy(false, std::nullopt, std::nullopt);
    return;
  }
  portalInfo_ = *data;
  portalInfo_->comboAuthList.clear();
  // vpn_ip_ becomes the address that answered, while vpn_host_ keeps the name used as SNI.
  vpn_ip_ = host;
  HVXHalvar::setVpnHostPortVpnSNIFixed(vpn_ip_, vpn_port_, vpn_host_, portalInfo_->vpnipFixed);
  // The record takes this gateway only when it has none or holds no authentication items.
  if (record_->vpn_host().empty() || record_->authItems().empty()) {
    record_->setVpn_host(vpn_host_);
    record_->setVpn_port(vpn_port_);
  }
  const HVJSON& presets = portalInfo_->presetAddresses;
  // A call with no host comes before the presets. Preset entries that are not objects are skipped,
  // a missing port gives 443, and a name is passed only when it is a string.
  if (presets.is_array() && !presets.empty()) {
    record_->pushHistoryHostPortTitle(std::nullopt, 0, std::nullopt);
    for (const HVJSON& preset : presets.get_ref<const HVJSONArray&>()) {
      if (!preset.is_object()) continue;
      const HVJSON* name = hv_json_find(preset, "name");
      record_->pushHistoryHostPortTitle(
          hv_json_get_str(preset, "host"), hv_json_get_int(preset, "port", 443),
          name != nullptr && name->is_string()
              ? std::optional<std::string>(hv_json_get_str(preset, "name"))
              : std::nullopt);
    }
  }
  // The connected gateway is pushed after the presets, then the record is stored.
  record_->pushHistoryHostPortTitle(vpn_host_, vpn_port_, std::nullopt);
  record_->store(true);

  // With notice_ off, the first selection neither announces its factor nor starts the QR side;
  // notice_ is restored before the stage notice.
  notice_ = false;
  const auto& servers = portalInfo_->authServers;
  int64_t index = -1;
  // A request that names no server (the local API sends an empty text then) leaves the choice
  // to the record, then to the first server; it never picks a server without a name.
  const std::string wanted =
      vpnserviceLoginParams_ ? hv_json_get_str(*vpnserviceLoginParams_, "vpn_auth") : "";
  // The order of choice is the requested server name, then the record's auth_id, then index 0. For
  // servers [A authid 3, B authid 7] with no name and a record auth_id of 7, index 1 is chosen.
  // With no servers, index 0 fails the bounds check, the chain stays empty and no authentication
  // starts.
  for (size_t i = 0; !wanted.empty() && i < servers.size() && index < 0; ++i) {
    if (servers[i]->name == wanted) index = static_cast<int64_t>(i);
  }
  if (index < 0 && record_->auth_id() != 0) {
    for (size_t i = 0; i < servers.size() && index < 0; ++i) {
      if (servers[i]->authid == record_->auth_id()) index = static_cast<int64_t>(i);
    }
  }
  selectAuthAtIndex(index < 0 ? 0 : index);
  notice_ = true;
  notifyChangedStage(1);
  if (!servers.empty()) tryAuthenticateNext();
  notifyBusy(false, std::nullopt, std::nullopt);
}

// Reselecting the current index changes nothing; any other valid index restarts the chain with
// that server's element. authIndex_ is -1 after each connect, so the first selection always
// passes.
void HVXAuthModel::selectAuthAtIndex(int64_t index) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (index < 0 || !portalInfo_ || index >= static_cast<int64_t>(portalInfo_->authServers.size()) ||
      index == authIndex_) {
    return;
  }
  clearChain();
  authIndex_ = index;
  addAuthChainElement(HVUserInfo::userinfoWithAuthSvr(portalInfo_->authServers[index]));
  if (notice_) startQRSide();
}

// The first server with that authid is chosen; an unknown id changes nothing.
void HVXAuthModel::selectAuthByID(int64_t authid) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!portalInfo_) return;
  const auto& servers = portalInfo_->authServers;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (servers[i]->authid == authid) {
      selectAuthAtIndex(static_cast<int64_t>(i));
      return;
    }
  }
}

// When a push user name is known, the push state is reported with an empty text; otherwise a QR
// code is loaded.
void HVXAuthModel::startQRSide() {
  if (auto name = qrcodePushUsername()) {
    notifyQRCode(std::string(), kHVXQRPush);
  } else {
    qrcodeReload();
  }
}

// The sub_type table comes first, and for 16 the result depends on sub_token. Other types fall
// through to sub_qrcode: 2 always gives QR, and 1 gives QR only while QR is preferred. For
// example, sub_type 3 with sub_qrcode 1 and no preference gives password.
uint64_t HVXAuthModel::factorWithAuthServer(const HVAuthServerInfo& server) const {
  switch (server.sub_type) {
    case 5:
      return kHVXFactorCertificate;
    case 9:
    case 14:
    case 25:
      return kHVXFactorCode;
    case 12:
    case 20:
      return kHVXFactorToken;
    case 16:
      return server.sub_token != 0 ? kHVXFactorPassword : kHVXFactorToken;
    case 18:
      return kHVXFactorQRCode;
    default:
      break;
  }
  if (server.sub_qrcode == 2) return kHVXFactorQRCode;
  if (server.sub_qrcode == 1) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return qrcodePreferential_ ? kHVXFactorQRCode : kHVXFactorPassword;
  }
  return kHVXFactorPassword;
}

// An element without a server gets an empty one, so current() and the factor lookup never see
// null. The factor notice goes out after the lock is released.
void HVXAuthModel::addAuthChainElement(std::shared_ptr<HVUserInfo> element) {
  uint64_t factor;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!element->authsvr) element->authsvr = std::make_shared<HVAuthServerInfo>();
    chain_.push_back(element);
    ++chainGeneration_;
    factor = factorWithAuthServer(*element->authsvr);
  }
  notifyChangedFactor(factor);
}

// ---- read-only answers ----

std::shared_ptr<HVAuthServerInfo> HVXAuthModel::current() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return chain_.empty() ? nullptr : chain_.back()->authsvr;
}

// True for an empty chain or one holding a single element.
bool HVXAuthModel::isAtChainHead() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return chain_.size() < 2;
}

bool HVXAuthModel::canBack() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return stage_ == 1 && !accomplished_;
}

bool HVXAuthModel::isAutoLogin() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return autoLogin_;
}

HVPortalInfo::AuthServerList HVXAuthModel::authList() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return portalInfo_ ? portalInfo_->authServers : HVPortalInfo::AuthServerList();
}

HVPasswordPolicy HVXAuthModel::passPolicy() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return portalInfo_ ? portalInfo_->passwordPolicy : HVPasswordPolicy();
}

bool HVXAuthModel::passwRetrievable() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return portalInfo_ && portalInfo_->retrievable;
}

// False while the current server is a sub-factor, meaning a non-zero authid that differs from
// sub_id. authHidden 2 always hides, 0 hides only with fewer than two servers, and any other value
// never hides. For example, authHidden 0 with one server hides. Calling current() under mu_ relies
// on the mutex being recursive.
bool HVXAuthModel::authHidden() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::shared_ptr<HVAuthServerInfo> server = current();
  if (!server || !portalInfo_) return false;
  if (server->authid != 0 && server->authid != server->sub_id) return false;
  if (portalInfo_->authHidden == 2) return true;
  return portalInfo_->authHidden == 0 && portalInfo_->authServers.size() < 2;
}

// ---- properties ----

#define HVX_GETTER(type, name, field)                \
  type HVXAuthModel::name() const {                  \
    std::lock_guard<std::recursive_mutex> lock(mu_); \
    return field;                                    \
  }
// Each generated setter assigns its field under mu_.
#define HVX_SETTER(type, name, field)                \
  void HVXAuthModel::name(type value) {              \
    std::lock_guard<std::recursive_mutex> lock(mu_); \
    field = value;                                   \
  }

// Each generated getter copies its field under mu_, so chain() and tracks() return snapshot
// vectors whose elements are still shared.
HVX_GETTER(bool, isAccomplished, accomplished_)
HVX_GETTER(int64_t, stage, stage_)
HVX_GETTER(uint64_t, factor, factor_)
HVX_GETTER(std::string, vpn_host, vpn_host_)
HVX_GETTER(int64_t, vpn_port, vpn_port_)
HVX_GETTER(std::string, vpn_ip, vpn_ip_)
HVX_SETTER(const std::string&, setVpn_ip, vpn_ip_)
HVX_GETTER(std::shared_ptr<HVXAuthModelDelegate>, delegate, delegate_)
HVX_SETTER(std::shared_ptr<HVXAuthModelDelegate>, setDelegate, delegate_)
HVX_SETTER(std::shared_ptr<HVXAuthModelOwner>, setOwner, owner_)
HVX_GETTER(std::optional<HVJSON>, vpnserviceLoginParams, vpnserviceLoginParams_)
HVX_SETTER(const std::optional<HVJSON>&, setVpnserviceLoginParams, vpnserviceLoginParams_)
HVX_GETTER(bool, isPerformVpnServiceLogin, isPerformVpnServiceLogin_)
HVX_SETTER(bool, setIsPerformVpnServiceLogin, isPerformVpnServiceLogin_)
HVX_GETTER(bool, isRemeberAutoLogin, isRemeberAutoLogin_)
HVX_SETTER(bool, setIsRemeberAutoLogin, isRemeberAutoLogin_)
HVX_GETTER(bool, forceRequestVCode, forceRequestVCode_)
HVX_SETTER(bool, setForceRequestVCode, forceRequestVCode_)
HVX_GETTER(bool, qrcodePreferential, qrcodePreferential_)
HVX_SETTER(bool, setQrcodePreferential, qrcodePreferential_)
HVX_GETTER(bool, qrcodePushEnable, qrcodePushEnable_)
HVX_SETTER(bool, setQrcodePushEnable, qrcodePushEnable_)
HVX_GETTER(bool, remember, remember_)
HVX_GETTER(std::shared_ptr<HVPortalInfo>, portalInfo, portalInfo_)
HVX_SETTER(std::shared_ptr<HVPortalInfo>, setPortalInfo, portalInfo_)
HVX_GETTER(bool, notice, notice_)
HVX_SETTER(bool, setNotice, notice_)
HVX_GETTER(int64_t, authIndex, authIndex_)
HVX_GETTER(HVXAuthModel::ChainList, chain, chain_)
HVX_GETTER(HVXAuthModel::TrackList, tracks, tracks_)
HVX_GETTER(double, countdownTime, countdownTime_)
HVX_GETTER(std::shared_ptr<HVAuthQRCodeInfo>, qrcodeInfo, qrcodeInfo_)
HVX_GETTER(size_t, pendingTaskCount, pendingTasks_.size())
HVX_SETTER(HVXAuthModel::Resolver, setResolverForTesting, resolver_)
HVX_SETTER(HVXAuthModel::Clock, setClockForTesting, clock_)
HVX_SETTER(double, setTimeScaleForTesting, timeScale_)

double HVXAuthModel::now() const {
  // The test clock is copied under the lock and called outside it. Without one, the system clock's
  // seconds since 1970 are used as a double.
  Clock clock;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    clock = clock_;
  }
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds to milliseconds times the test scale, truncated: 0.2 gives 200 ms at scale 1 and 10 ms
// at 0.05.
std::chrono::milliseconds HVXAuthModel::scaled(double seconds) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 * timeScale_));
}
