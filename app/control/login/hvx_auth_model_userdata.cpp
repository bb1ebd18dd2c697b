// The login model's last step: the user data, the saved record, the endpoint check and the
// hand-off to the session; a failure rolls the chain back to its first factor. Also the
// password change and the account unlock of the sheets.

#include <mutex>

#include "app/control/hvx_ui_port.h"
#include "app/control/login/hvx_auth_model.h"
#include "app/control/login/hvx_endpoint.h"
#include "app/control/session/hvx_halvar.h"
#include "client/broker/gateway/hv_sac_broker.h"
#include "client/kits/hv_app_log.h"
#include "client/models/hv_service_info.h"

namespace {

// Error code that rollback reports when the endpoint check names a condition the host does not
// meet.
constexpr int64_t kEndpointCheckFailed = 0x0200040B;

// Guards g_check, which setEndpointCheck writes and RunEndpointCheck reads from the dispatch
// thread.
std::mutex g_check_mu;
// Empty until setEndpointCheck installs a function; while empty, HVXEndpoint::detectPolicyGroup is
// used.
HVXAuthModel::EndpointCheck g_check;

// Copies the function under the mutex and calls it after the lock is released, so a long check
// holds no lock and a concurrent setEndpointCheck affects only later calls. It yields the failed
// condition's text, or nullopt when every condition holds.
std::optional<std::string> RunEndpointCheck(const std::shared_ptr<HVEDRPolicyGroup>& group) {
  HVXAuthModel::EndpointCheck check;
  {
    std::lock_guard<std::mutex> lock(g_check_mu);
    check = g_check;
  }
  return check ? check(group) : HVXEndpoint::detectPolicyGroup(group);
}

}  // namespace

// Applies to every later login; passing an empty function brings back the built-in detection.
void HVXAuthModel::setEndpointCheck(EndpointCheck check) {
  std::lock_guard<std::mutex> lock(g_check_mu);
  g_check = std::move(check);
}

// Posts the step to the dispatch queue. Through the weak pointer, a model destroyed before the
// task runs skips the step instead of being kept alive by it.
void HVXAuthModel::getUserdata() {
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  HVDispatch::async([weak] {
    if (auto self = weak.lock()) self->getUserdataStep();
  });
}

// The broker call is made synchronously on this thread. The newest chain element supplies the
// ticket and credentials; the gateway address is copied under mu_, so the request runs without the
// lock.
void HVXAuthModel::getUserdataStep() {
  notifyBusy(true, "get_userdata", HVXText("USERDATA", "获取用户数据"));
  std::string ip, sni;
  int64_t port;
  std::shared_ptr<HVUserInfo> last;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // With no factor in the chain there is no ticket to send: the busy state is cleared and
    // nothing else happens.
    if (chain_.empty()) {
      notifyBusy(false, std::nullopt, std::nullopt);
      return;
    }
    last = chain_.back();
    ip = vpn_ip_;
    sni = vpn_host_;
    port = vpn_port_;
  }
  const HVBrokerRsp rsp = HVSACBroker::getUserdataHostPortSniTicketUsernamePassword(
      ip, port, sni, last->ticket, last->username, last->password);
  const auto* data_ptr = rsp.dataAs<std::shared_ptr<HVUserData>>();
  std::shared_ptr<HVUserData> userdata = data_ptr != nullptr ? *data_ptr : nullptr;
  if (rsp.errcode() != 0 || !userdata) {
    std::string text = " ";
    text += rsp.errmsg().value_or("");
    // If the broker reports success but carries no user data, 0x0FFFFFFF is reported, so the
    // rollback still shows an error code.
    rollback(text, rsp.errcode() != 0 ? rsp.errcode() : 0x0FFFFFFF);
  } else {
    std::shared_ptr<HVUserInfo> credentials;
    std::shared_ptr<HVEDRPolicyGroup> policy;
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      userdata->ctime = std::chrono::system_clock::now();
      // With one element the last one is used; otherwise the one before it. For example, a chain
      // of 3 gives index 1, whose auth server supplies the id and type copied into the user data.
      const auto& before_last = chain_.size() < 2 ? chain_.back() : chain_[chain_.size() - 2];
      userdata->auth_id = before_last->authsvr->authid;
      userdata->auth_type = static_cast<int64_t>(before_last->authsvr->sub_type);
      // The history, the gateway, the first factor's server and the tracks go into the record.
      // store(remember_) writes the saved logins only when the login is remembered.
      record_->pushHistoryHostPortTitle(vpn_host_, vpn_port_, std::nullopt);
      record_->setVpn_host(vpn_host_);
      record_->setVpn_port(vpn_port_);
      record_->setAuth_id(chain_.front()->authsvr->authid);
      record_->setAuth_name(chain_.front()->authsvr->name.value_or(""));
      record_->updateTrackItemsAutoLogin(&tracks_, remember_);
      record_->store(remember_);
      userdata->vpn_ip = vpn_ip_;
      userdata->setExtraValueForKey(std::string(before_last->auth_json.value_or("")),
                                    std::string("auth_json"));
      userdata->setExtraValueForKey(TrackList(tracks_), std::string("auth_tracks"));
      userdata->setExtraValueForKey(portalInfo_ ? portalInfo_->passwordPolicy : HVPasswordPolicy(),
                                    std::string("pass_policy"));
      auto& services = userdata->services;
      // Keeps only services whose access is 1; null entries are dropped as well.
      services.erase(std::remove_if(services.begin(), services.end(),
                                    [](const auto& s) { return !s || s->access != 1; }),
                     services.end());
      // The owner receives the first element that carries a username or a password. If none does,
      // the front element is used.
      credentials = chain_.front();
      for (const auto& element : chain_) {
        if (element->username || element->password) {
          credentials = element;
          break;
        }
      }
      policy = userdata->endpoint_policy;
    }
    updateBusyMessage("终端检查");
    // Runs outside mu_. A failure restarts the chain from its first factor through rollback.
    const std::optional<std::string> failed = RunEndpointCheck(policy);
    if (failed) {
      rollback("[" + *failed + "]不满足主机检查条件", kEndpointCheckFailed);
    } else {
      // If the owner is gone, the user data is not handed over, but the login still completes and
      // is cleaned up.
      if (auto owner = owner_.lock()) owner->setUserDataUserinfo(userdata, credentials);
      // Clean before the observer can act on the news: a connect it starts from its handler
      // waits for the lock and is never undone by this login's cleanup.
      std::lock_guard<std::recursive_mutex> lock(mu_);
      notifyAccomplished(true);
      cleanup();
    }
  }
  HVXHalvar::flushLogging();
  // A connect started meanwhile owns the busy state now.
  bool connecting;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Read under the lock because a connect may set it from another thread.
    connecting = connecting_;
  }
  if (!connecting) notifyBusy(false, std::nullopt, std::nullopt);
}

// The error is sent first, then the authentication is aborted under the lock. The first factor is
// kept and put back alone, the tracks are cleared and the QR code reloaded, so the login starts
// over. With an empty chain only the error and the abort happen.
void HVXAuthModel::rollback(const std::string& text, int64_t errcode) {
  notifyErrMsg(text, errcode);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  abortAuthentication(nullptr);
  if (chain_.empty()) return;
  std::shared_ptr<HVUserInfo> first = chain_.front();
  clearChain();
  tracks_.clear();
  addAuthChainElement(first);
  qrcodeReload();
}

void HVXAuthModel::resetPasswordHostPortParamCompletion(
    const std::string& host, int64_t port, const HVJSON& param,
    std::function<void(const std::optional<std::string>&)> completion) {
  HVDispatch::async([host, port, param, completion] {
    // The host is also sent as the SNI.
    const HVBrokerRsp rsp = HVSACBroker::passwordResetHostPortSniData(host, port, host, param);
    // After a successful initial password change ("initialization" is "YES") that carries a
    // ticket, that ticket is logged out.
    if (rsp.errcode() == 0 && hv_json_get_str(param, "initialization") == "YES" &&
        hv_json_find(param, "ticket") != nullptr) {
      HVSACBroker::logoutHostPortSniTicket(host, port, host, hv_json_get_str(param, "ticket"));
    }
    std::optional<std::string> text;
    if (rsp.errcode() != 0) {
      text = HVXText("PASSW_FAIL", "修改密码失败：") + " " + rsp.errmsg().value_or("");
    }
    // The completion runs on the main thread with nullopt on success, or the failure text.
    HVDispatch::asyncMain([completion, text] {
      if (completion) completion(text);
    });
  });
}

void HVXAuthModel::accountUnlookHostPortParamCompletion(
    const std::optional<std::string>& host, int64_t port, const std::optional<HVJSON>& param,
    std::function<void(int64_t, const std::string&)> completion) {
  // A missing host, a zero port, or a parameter that is not an object is answered at once on the
  // caller's thread with -1 and an empty text.
  if (!host || port == 0 || !param || !param->is_object()) {
    if (completion) completion(-1, "");
    return;
  }
  const HVJSON p = *param;
  const std::string h = *host;
  HVDispatch::async([h, port, p, completion] {
    // No SNI is passed. The completion gets the broker's code and message on whatever thread the
    // broker calls back on; nothing here moves it to the main thread.
    HVSACBroker::getAccountUnlookHostPortSniTicketUsernameTypeCodeCompletion(
        h, port, std::nullopt, hv_json_get_str(p, "ticket"), hv_json_get_str(p, "user"),
        hv_json_get_int64(p, "type"), hv_json_get_str(p, "code"),
        [completion](const HVBrokerRsp& rsp) {
          if (completion) completion(rsp.errcode(), rsp.errmsg().value_or(""));
        });
  });
}
