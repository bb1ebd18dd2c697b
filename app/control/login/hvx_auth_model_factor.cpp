// The login model's factor chain: submitting a factor, reading the answer codes, moving on,
// automatic submissions, going back and logging out a half-finished chain.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>

#include "app/control/hvx_ui_port.h"
#include "app/control/login/hvx_auth_model.h"
#include "client/broker/gateway/hv_portal_broker.h"
#include "client/broker/gateway/hv_sac_broker.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_base64_kit.h"
#include "core/runtime/hv_settings.h"

namespace {

constexpr int64_t kPasswordTrackCodes[] = {0x0200041A, 0x0200041C, 0x0200041E};
constexpr int64_t kPasswordTrackContinue = 0x02000429;
constexpr int64_t kPasswordErrorLefts = 0x020004C8;
constexpr int64_t kGatewayMessage = 0x020004AB;
constexpr int64_t kAccountLocked = 0x0200041F;
constexpr int64_t kSmsTargetMissing = 0x0CC00101;
constexpr int64_t kSmsTargetNotMobile = 0x0CC00102;
constexpr off_t kMaxCertificateFile = 1 << 20;

// The Base64 text of a certificate file named by path. Only a regular file of at most 1 MiB is
// read (a FIFO or a device would block or never end); otherwise none.
std::optional<std::string> CertificateFileBase64(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxCertificateFile) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A short or failed read leaves got below the size, so a partly read file yields none rather
    // than truncated Base64.
    if (got == bytes.size()) out = HVBase64Kit::encodeString(bytes);
  }
  close(fd);
  return out;
}

std::string Dec(int64_t value) {
  return std::to_string(value);
}

}  // namespace

// Submissions made here carry no expected chain generation, so the stale-chain check in submit
// never drops them.
void HVXAuthModel::authUsernamePasswordCode(const std::optional<std::string>& username,
                                            const std::optional<std::string>& password,
                                            const std::optional<std::string>& code) {
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  HVDispatch::async([weak, username, password, code] {
    if (auto self = weak.lock()) self->submit(username, password, code, std::nullopt);
  });
}

void HVXAuthModel::submit(const std::optional<std::string>& username,
                          const std::optional<std::string>& password,
                          const std::optional<std::string>& code,
                          std::optional<uint64_t> expect_chain) {
  std::shared_ptr<HVAuthServerInfo> server;
  HVJSON params = HVJSONObject();
  bool is_main;
  std::string ip, sni;
  int64_t port;
  uint64_t factor;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // An automatic submission made for a chain that has changed since is dropped: it would
    // answer a factor it was not meant for, or overlap a submission of the user.
    if (expect_chain && *expect_chain != chainGeneration_) return;
    notifyBusy(true, "auth_user", HVXText("LOGINING", "正在登录"));
    server = current();
    if (!server) server = std::make_shared<HVAuthServerInfo>();
    // For sub_type 9 the code target must be present and start with '1'. Example: "" gives
    // kSmsTargetMissing and "2…" gives kSmsTargetNotMobile. Busy is raised before this check and
    // lowered again before the error is reported.
    if (server->sub_type == 9) {
      const std::string target = server->code_target.value_or("");
      const int64_t err = target.empty()     ? kSmsTargetMissing
                          : target[0] != '1' ? kSmsTargetNotMobile
                                             : 0;
      if (err != 0) {
        notifyBusy(false, std::nullopt, std::nullopt);
        notifyErrMsg(HVPortalBroker::errorTextForCode(err), err);
        return;
      }
    }
    const std::string ticket = chain_.empty() ? "" : chain_.back()->ticket.value_or("");
    std::string user;
    switch (server->sub_type) {
      case 5:
        // For sub_type 5 the username is treated as a certificate path. If the file cannot be
        // read, the path text itself is sent.
        user = CertificateFileBase64(username.value_or("")).value_or(username.value_or(""));
        break;
      case 9:
      case 14:
      case 12:
        user = server->sub_uname.value_or("");
        // For these sub types the configured name is preferred. When it is empty, the username of
        // the last factor passed is carried forward.
        if (user.empty() && !chain_.empty()) user = chain_.back()->username.value_or("");
        break;
      case 13:
        user = server->sub_uname.value_or("");
        break;
      default:
        user = username.value_or("");
        break;
    }
    // A QR submission needs both a server that offers QR and the QR factor chosen. The code
    // argument then doubles as qrcode_token.
    const bool qr = server->sub_qrcode != 0 && factor_ == kHVXFactorQRCode;
    params["auth_id"] = Dec(server->authid);
    params["auth_sub_id"] = Dec(server->sub_id);
    params["auth_sub_type"] = Dec(static_cast<int64_t>(server->sub_type));
    params["auth_sub_uname"] = server->sub_uname.value_or("");
    params["ticket"] = ticket;
    params["username"] = user;
    params["password"] = password.value_or("");
    params["verify_code"] = code.value_or("");
    params["qrcode_flag"] = qr ? "1" : "0";
    if (qr) params["qrcode_token"] = code.value_or("");
    // Exactly one element in the chain marks the request as the main factor.
    is_main = chain_.size() == 1;
    ip = vpn_ip_;
    sni = vpn_host_;
    port = vpn_port_;
    factor = factor_;
  }
  // The broker call blocks and is made without the lock. The lock is taken again afterwards for
  // the rest of the method.
  const HVBrokerRsp rsp = HVSACBroker::authenHostPortSniIsMainData(ip, port, sni, is_main, params);

  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto item = HVXAuthTrackItem::itemWithAuth(server.get());
  item->username = hv_json_get_str(params, "username");
  item->password = hv_json_get_str(params, "password");
  const auto* data_ptr = rsp.dataAs<std::shared_ptr<HVUserInfo>>();
  std::shared_ptr<HVUserInfo> data = data_ptr != nullptr ? *data_ptr : nullptr;
  // The gateway's name for the user is kept when returned. Otherwise the name that was sent is
  // kept.
  item->passuname = data && data->username ? *data->username : *item->username;
  item->displayUname = factor == kHVXFactorCertificate ? "[证书]" : *item->username;
  item->ticket = data ? data->ticket.value_or("") : "";
  notifyBusy(false, std::nullopt, std::nullopt);

  const AuthAnswer answer = readAuthAnswer(rsp);
  switch (answer.kind) {
    case AuthAnswer::kPassed:
      onSucceedAuthUserRsp(rsp, item, server);
      return;
    case AuthAnswer::kPasswordTrack:
      item->canResetPass = true;
      notifyPasswordTrack(item, answer.errcode, nullptr);
      return;
    // The track is shown with a continuation. When it is called, it resumes the normal success
    // path with the same response, item and server.
    case AuthAnswer::kPasswordTrackContinue: {
      item->canResetPass = true;
      std::weak_ptr<HVXAuthModel> weak = weak_from_this();
      notifyPasswordTrack(item, answer.errcode, [weak, rsp, item, server] {
        if (auto self = weak.lock()) {
          std::lock_guard<std::recursive_mutex> lock(self->mu_);
          self->onSucceedAuthUserRsp(rsp, item, server);
        }
      });
      return;
    }
    case AuthAnswer::kAccountLocked:
      failAuth(answer.text, answer.errcode, item);
      return;
    case AuthAnswer::kFailed:
      failAuth(answer.text, answer.errcode, nullptr);
      return;
  }
}

HVXAuthModel::AuthAnswer HVXAuthModel::readAuthAnswer(const HVBrokerRsp& rsp) {
  const auto* data_ptr = rsp.dataAs<std::shared_ptr<HVUserInfo>>();
  const std::shared_ptr<HVUserInfo> data = data_ptr != nullptr ? *data_ptr : nullptr;
  const int64_t code = rsp.errcode();
  // Passing requires both code 0 and user data. Code 0 without data falls through to the failure
  // text below.
  if (code == 0 && data) return {AuthAnswer::kPassed, "", 0};
  // The password-track codes count only when user data came back too. Without it they fall through
  // to a plain failure.
  if (data && std::find(std::begin(kPasswordTrackCodes), std::end(kPasswordTrackCodes), code) !=
                  std::end(kPasswordTrackCodes)) {
    return {AuthAnswer::kPasswordTrack, "", code};
  }
  if (data && code == kPasswordTrackContinue) return {AuthAnswer::kPasswordTrackContinue, "", code};
  const std::string login_fail = HVXText("LOGIN_FAIL", "登录失败：");
  AuthAnswer out;
  // A code 0 without a readable answer is a broken exchange.
  out.errcode = code != 0 ? code : 0x0FFFFFFF;
  if (code == kPasswordErrorLefts) {
    char lefts[32];
    // Example: 3 attempts left turn %ld into "3". Without user data, 0 is shown.
    snprintf(lefts, sizeof(lefts), "%" PRId64, data ? data->pass_error_lefts : 0);
    std::string format = HVXText("PASSW_ERR_LEFTS", "密码错误，你还有 %ld 次输入机会");
    const size_t at = format.find("%ld");
    if (at != std::string::npos) format.replace(at, 3, lefts);
    out.text = login_fail + " " + format;
  } else if (data && code == kGatewayMessage) {
    out.text = login_fail + " " + data->errorMessage.value_or("");
  } else if (code == kAccountLocked) {
    // Only this branch changes kind. Every other failure keeps the default kind of AuthAnswer,
    // which submit treats by its value.
    out.kind = AuthAnswer::kAccountLocked;
    out.text = login_fail + " " +
               HVXText("TIP_ACCOUNT_UNLOOK_DESC", "您的帐号已被锁定，请输入身份证或护照后6位解锁");
  } else {
    out.text = login_fail + " " + rsp.errmsg().value_or("");
  }
  return out;
}

void HVXAuthModel::failAuth(const std::string& text, int64_t errcode,
                            std::shared_ptr<HVXAuthTrackItem> unlock_item) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Any failure turns auto-login off both in memory and in the stored record, so saved credentials
  // are not resubmitted in a loop.
  autoLogin_ = false;
  record_->updateTrackItemsAutoLogin(nullptr, false);
  record_->store(false);
  if (unlock_item) {
    // A locked account goes to the unlock track with the item that failed. Every other failure is
    // a plain error message.
    notifyAccountUnlookTrack(unlock_item, errcode, text, nullptr);
  } else {
    notifyErrMsg(text, errcode);
  }
}

void HVXAuthModel::onSucceedAuthUserRsp(const HVBrokerRsp& rsp,
                                        std::shared_ptr<HVXAuthTrackItem> item,
                                        std::shared_ptr<HVAuthServerInfo> authsvr) {
  const auto* data_ptr = rsp.dataAs<std::shared_ptr<HVUserInfo>>();
  if (data_ptr == nullptr || *data_ptr == nullptr) return;
  std::shared_ptr<HVUserInfo> data = *data_ptr;
  std::shared_ptr<HVAuthServerInfo> next;
  uint64_t factor;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    countdownTime_ = 0;
    item->authSubID = authsvr->sub_id;
    item->canResetPass = data->pass_resetable;
    // Only password and certificate factors produce items marked storable for later auto-login.
    item->storable = factor_ == kHVXFactorPassword || factor_ == kHVXFactorCertificate;
    item->manualLogin = authsvr->manualLogin();
    // A factor that requires manual login never keeps its password in the tracked item.
    if (item->manualLogin) item->password = std::string();
    tracks_.push_back(item);
    // The new chain element carries the next factor's server. A next sub_id of 0 means the chain
    // is complete.
    addAuthChainElement(data);
    next = data->authsvr;
    factor = factor_;
  }
  HVLog(2,
        "[trace][vpncli]onSucceedAuthUserRsp factor=%" PRIu64 ", code_option=%" PRIu64
        "(1:new_send,2:use_exists), code_target=%s",
        factor, next->code_option, next->code_target.value_or("").c_str());
  if (next->sub_id == 0) {
    getUserdata();
  } else if (factor == kHVXFactorCode) {
    // A code is requested ahead of time only when forced or when code_option is 1, and only when a
    // target is known.
    if ((forceRequestVCode() || next->code_option == 1) &&
        !next->code_target.value_or("").empty()) {
      requestVerifyCodeForTarget(*next->code_target);
    }
  } else if (next->carry == 2) {
    // carry 2 supplies credentials for the next factor, which are submitted at once without user
    // input.
    authUsernamePasswordCode(next->carry_uname, next->carry_passw, std::nullopt);
  } else {
    tryAuthenticateNext();
  }
}

std::shared_ptr<HVXAuthTrackItem> HVXAuthModel::savedItemFor(const HVAuthServerInfo& server) const {
  const auto items = record_->authItems();
  const auto it = items.find(HVXAuthTrackItem::keyWithAuth(server));
  return it != items.end() ? it->second : nullptr;
}

bool HVXAuthModel::recordIsThisGateway() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return record_->vpn_host() == vpn_host_ && record_->vpn_port() == vpn_port_;
}

void HVXAuthModel::tryAuthenticateNext() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::shared_ptr<HVAuthServerInfo> server = current();
  if (!server) return;
  std::shared_ptr<HVXAuthTrackItem> saved = savedItemFor(*server);
  // With auto-login and saved credentials, a QR-preferring factor that offers the switch is moved
  // to password so the saved credentials can be used.
  if (autoLogin_ && factor_ == kHVXFactorQRCode && saved && server->sub_qrcode == 1) {
    qrcodeInfo_.reset();
    countdownTime_ = 0;
    notifyChangedFactor(kHVXFactorPassword);
  }
  if (factor_ == kHVXFactorQRCode) {
    startQRSide();
  } else if (saved && autoLogin_ && !saved->manualLogin && !saved->sealedPassword) {
    // Saved credentials are resubmitted only for auto-login, and only if they are neither
    // manual-login nor sealed.
    submitLater(saved->username, saved->password);
  }
  // Login parameters handed in from outside are submitted as well, whatever factor is active.
  if (vpnserviceLoginParams_) {
    submitLater(hv_json_get_str(*vpnserviceLoginParams_, "vpn_user"),
                hv_json_get_str(*vpnserviceLoginParams_, "vpn_pass"));
  }
}

void HVXAuthModel::submitLater(const std::optional<std::string>& username,
                               const std::optional<std::string>& password) {
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  // The chain generation is captured now. If goBack changes it before the delayed submit runs,
  // submit drops the submission.
  const uint64_t chain = chainGeneration_;
  HVDispatch::main()->postAfter(scaled(0.1), [weak, username, password, chain] {
    HVDispatch::async([weak, username, password, chain] {
      if (auto self = weak.lock()) self->submit(username, password, std::nullopt, chain);
    });
  });
}

void HVXAuthModel::startAutoLogin() {
  std::string host;
  int64_t port;
  bool items;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    host = record_->vpn_host();
    port = record_->vpn_port();
    items = !record_->authItems().empty();
  }
  // Auto-login needs a stored gateway: an empty host or a port of 0 or less does nothing.
  if (host.empty() || port <= 0) return;
  connectHostPortRemember(host, port, true, items);
}

void HVXAuthModel::setRemeberAutoLogin(bool value) {
  setIsRemeberAutoLogin(value);
  HVSettings::StoreUserBool(kHVXSettingAutoLoginFlag, value);
}

std::string HVXAuthModel::username() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::shared_ptr<HVAuthServerInfo> server = current();
  // The rules are checked in order and the first match wins: certificate factor, code factor,
  // fixed-name sub types, carried name, a track already passed for this server, then the saved
  // record on the same gateway.
  if (factor_ == kHVXFactorCertificate) return "";
  if (!server) return "";
  if (factor_ == kHVXFactorCode) {
    // Under the code factor, sub_type 25 shows its configured name and every other sub type shows
    // the code target.
    return (server->sub_type == 25 ? server->sub_uname : server->code_target).value_or("");
  }
  if (server->sub_type == 13 || server->sub_type == 12) return server->sub_uname.value_or("");
  if (server->carry != 0) return server->carry_uname.value_or("");
  for (const auto& track : tracks_) {
    if (track->authSubID == server->sub_id && track->authSubType == server->sub_type) {
      return track->username.value_or("");
    }
  }
  if (recordIsThisGateway()) {
    if (auto saved = savedItemFor(*server)) return saved->username.value_or("");
  }
  return "";
}

std::string HVXAuthModel::password() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::shared_ptr<HVAuthServerInfo> server = current();
  if (!server) return "";
  // A carried password is returned only for carry 2. Saved passwords are offered only for the
  // password factor on the saved gateway.
  if (server->carry == 2 && server->carry_passw) return *server->carry_passw;
  if (factor_ == kHVXFactorPassword && recordIsThisGateway()) {
    if (auto saved = savedItemFor(*server)) return saved->password.value_or("");
  }
  return "";
}

void HVXAuthModel::goBack() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Once accomplished_ is set, going back does nothing.
  if (accomplished_) return;
  if (chain_.size() >= 2) {
    std::shared_ptr<HVAuthServerInfo> server = chain_.back()->authsvr;
    // Going back to the first factor logs out the half-finished chain. This runs before the pop,
    // so it uses the last element's ticket, and it also empties tracks_.
    if (chain_.size() == 2) abortAuthentication(nullptr);
    const std::string key = HVXAuthTrackItem::keyWithAuth(*server);
    for (auto it = tracks_.begin(); it != tracks_.end(); ++it) {
      if ((*it)->key == key) {
        tracks_.erase(it);
        break;
      }
    }
    chain_.pop_back();
    // Bumping the generation invalidates automatic submissions scheduled for the element just
    // removed.
    ++chainGeneration_;
    notifyChangedFactor(factorWithAuthServer(*chain_.back()->authsvr));
    if (factor_ == kHVXFactorQRCode) startQRSide();
    return;
  }
  // With fewer than two elements there is no earlier factor, so the chain is cleared and the stage
  // returns to 0.
  clearChain();
  factor_ = kHVXFactorNone;
  notifyChangedStage(0);
}

bool HVXAuthModel::abortAuthentication(std::function<void()> completion) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Push is turned off even when there is nothing to log out.
  qrcodePushEnable_ = false;
  // Returns false with fewer than two elements or no ticket on the last one. Otherwise it returns
  // true right away, while the logout and then completion run off this thread.
  if (chain_.size() < 2 || chain_.back()->ticket.value_or("").empty()) return false;
  const std::string ticket = *chain_.back()->ticket;
  const std::string ip = vpn_ip_, sni = vpn_host_;
  const int64_t port = vpn_port_;
  HVDispatch::async([ip, port, sni, ticket, completion] {
    HVSACBroker::logoutHostPortSniTicket(ip, port, sni, ticket);
    if (completion) completion();
  });
  tracks_.clear();
  return true;
}
