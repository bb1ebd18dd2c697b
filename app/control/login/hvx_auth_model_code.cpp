// The login model's two factors that need a clock: the verification code with its countdown
// and the QR code with its polling, its life and its push variant. One timer serves both.

#include <cinttypes>
#include <cmath>

#include "app/control/hvx_ui_port.h"
#include "app/control/login/hvx_auth_model.h"
#include "client/broker/gateway/hv_sac_broker.h"
#include "client/kits/hv_app_log.h"

namespace {

constexpr double kCodeCountdown = 60.0;
constexpr double kQRPollInterval = 2.0;
constexpr double kQRLife = 58.0;

std::string Fill(std::string format, const std::string& a, const std::string& b) {
  for (const std::string* value : {&a, &b}) {
    const size_t at = format.find("%@");
    if (at == std::string::npos) break;
    format.replace(at, 2, *value);
  }
  return format;
}

}  // namespace

// Sends the code request off the calling thread and reports through notify calls. Only a weak
// reference is captured, so a model that is gone by then does nothing. On failure the countdown is
// set to 0. On success a fresh countdown starts from now.
void HVXAuthModel::requestVerifyCodeForTarget(const std::string& target) {
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  HVDispatch::async([weak, target] {
    auto self = weak.lock();
    if (!self) return;
    self->notifyBusy(true, "send_code", HVXText("VCODE_REQUEST", "请求验证码"));
    std::string ip, sni, ticket, type;
    int64_t port;
    {
      // Server, ticket and gateway address are copied under the lock so the broker call below runs
      // without holding it.
      std::lock_guard<std::recursive_mutex> lock(self->mu_);
      auto server = self->current();
      const uint64_t sub_type = server ? server->sub_type : 0;
      // Only sub_type 9 ("sms") and 14 ("email") get a delivery type. Every other sub_type, or no
      // current server, sends an empty type.
      type = sub_type == 9 ? "sms" : sub_type == 14 ? "email" : "";
      // The ticket comes from the latest chain element, which proves the factors already passed.
      // An empty chain, or an element without a ticket, sends an empty string.
      ticket = self->chain_.empty() ? "" : self->chain_.back()->ticket.value_or("");
      ip = self->vpn_ip_;
      sni = self->vpn_host_;
      port = self->vpn_port_;
    }
    const HVBrokerRsp rsp = HVSACBroker::requestVerificationCodeHostPortSniTicketTypeTarget(
        ip, port, sni, ticket, type, target);
    if (rsp.errcode() != 0) {
      self->notifyErrMsg(
          HVXText("VCODE_FAIL", "请求验证码失败：") + " " + rsp.errmsg().value_or(""),
          rsp.errcode());
      self->notifyTokenCountdown(0);
    } else {
      self->notifyInformativeText(HVXText("VCODE_SUCC", "验证码已经发送成功，请查收！"));
      double start;
      {
        std::lock_guard<std::recursive_mutex> lock(self->mu_);
        self->countdownTime_ = self->now();
        start = self->countdownTime_;
      }
      // Since start was stamped an instant ago, elapsed is close to 0. The first count shown is
      // therefore kCodeCountdown truncated, for example 60.0 - 0.002 gives 59.
      const double elapsed = self->now() - start;
      self->notifyTokenCountdown(static_cast<int64_t>(kCodeCountdown - elapsed));
      // The one-second ticks go to handleTimer, which re-arms itself until kCodeCountdown has
      // passed. initialization is false because countdownTime_ was just set above.
      self->startCountdownInterval(1.0, false);
    }
    self->notifyBusy(false, std::nullopt, std::nullopt);
  });
}

void HVXAuthModel::startCountdownInterval(double seconds, bool initialization) {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Only a first arming stamps countdownTime_; re-arming from handleTimer keeps the original
    // start. This is how the QR life of kQRLife seconds is measured across many polls.
    if (initialization) countdownTime_ = now();
  }
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  const std::chrono::milliseconds interval = scaled(seconds);
  // The timer is made, fired and dropped on the main queue only.
  HVDispatch::asyncMain([weak, interval] {
    auto self = weak.lock();
    if (!self) return;
    // Any earlier timer is dropped first, so at most one timer is held in timer_ at a time.
    self->cancelCountdownInterval();
    std::weak_ptr<HVXAuthModel> inner = self;
    self->timer_ = HVDispatch::main()->addTimer(interval, false, [inner] {
      if (auto model = inner.lock()) model->handleTimer();
    });
  });
}

void HVXAuthModel::cancelCountdownInterval() {
  if (!HVDispatch::isMainThread()) {
    std::weak_ptr<HVXAuthModel> weak = weak_from_this();
    HVDispatch::asyncMain([weak] {
      if (auto self = weak.lock()) self->cancelCountdownInterval();
    });
    return;
  }
  // The handle may be the one whose callback runs now: it is dropped after the call returns.
  std::unique_ptr<HVQueueHandle> timer = std::move(timer_);
  if (timer) {
    timer->cancel();
    // Because the handle is moved into a later main-queue task, it stays alive until the current
    // callback has unwound.
    HVDispatch::asyncMain([t = std::shared_ptr<HVQueueHandle>(std::move(timer))] {});
  }
}

void HVXAuthModel::handleTimer() {
  // Each tick is one-shot from the model's view: the handle is dropped here, and a further tick
  // happens only if the code below re-arms it.
  cancelCountdownInterval();
  double start;
  uint64_t factor;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    start = countdownTime_;
    factor = factor_;
  }
  // A countdownTime_ of 0 or less is the stop signal. Reload, confirmation, failure and a
  // successful submission all set it to 0, which ends the cycle on the next tick.
  if (start <= 0) return;
  const double elapsed = now() - start;
  if (factor == kHVXFactorCode) {
    // Example: start 100.0 and now 130.4 give elapsed 30.4, so 29 is shown after the truncation of
    // 29.6 and the timer is re-armed for another second.
    if (elapsed < kCodeCountdown) {
      notifyTokenCountdown(static_cast<int64_t>(kCodeCountdown - elapsed));
      startCountdownInterval(1.0, false);
    } else {
      notifyTokenCountdown(0);
    }
  } else if (factor == kHVXFactorQRCode) {
    if (elapsed < kQRLife) {
      // While the QR code is still within its life, each tick polls the gateway once. qrcodeFetch
      // re-arms the 2-second interval after a non-final answer.
      authenQRCodeToken();
    } else {
      // Past kQRLife the push variant is switched off and the panel is told the code expired. No
      // further poll is scheduled.
      setQrcodePushEnable(false);
      notifyQRCode(std::nullopt, kHVXQRExpired);
    }
  }
}

std::optional<std::string> HVXAuthModel::qrcodePushUsername() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto server = current();
  // Push needs all of these: a current server that allows push, the push flag, the QR factor, and
  // a saved record for this same gateway. Otherwise none.
  if (!server || !qrcodePushEnable_ || !server->sub_qrcode_push || factor_ != kHVXFactorQRCode ||
      !recordIsThisGateway()) {
    return std::nullopt;
  }
  return record_->usernameOfAuthSubID(server->sub_id);
}

void HVXAuthModel::qrcodeReload() {
  bool fetch;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Dropping qrcodeInfo_ removes the token, so the next fetch is a fresh request rather than a
    // poll.
    qrcodeInfo_.reset();
    countdownTime_ = 0;
    fetch = factor_ == kHVXFactorQRCode;
  }
  cancelCountdownInterval();
  // The fetch runs only while the QR factor is active. For any other factor the reload just clears
  // the QR state and stops the timer.
  if (fetch) authenQRCodeToken();
}

void HVXAuthModel::qrcodeDisablePush() {
  setQrcodePushEnable(false);
}

void HVXAuthModel::qrcodeSwitchFactor() {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto server = current();
    // Switching is refused for sub_type 18, or when sub_qrcode is not exactly 1.
    if (!server || server->sub_type == 18 || server->sub_qrcode != 1) return;
    // The switch toggles between QR and password. Any factor other than QR, including password
    // itself, switches to QR.
    const uint64_t next = factor_ == kHVXFactorQRCode ? kHVXFactorPassword : kHVXFactorQRCode;
    notifyChangedFactor(next);
    qrcodePreferential_ = next == kHVXFactorQRCode;
    // Leaving the QR side turns push off, so a later return to QR starts without push until it is
    // enabled again.
    if (next != kHVXFactorQRCode) qrcodePushEnable_ = false;
  }
  cancelCountdownInterval();
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  // After the scaled 0.2-second delay, the reload runs off the main queue, where qrcodeFetch's
  // blocking broker call belongs.
  HVDispatch::main()->postAfter(scaled(0.2), [weak] {
    HVDispatch::async([weak] {
      if (auto self = weak.lock()) self->qrcodeReload();
    });
  });
}

void HVXAuthModel::authenQRCodeToken() {
  std::weak_ptr<HVXAuthModel> weak = weak_from_this();
  HVDispatch::async([weak] {
    if (auto self = weak.lock()) self->qrcodeFetch();
  });
}

// Whether a token is held decides the mode. Without one, the gateway is asked for a new QR code
// and the busy state is shown. With one, that token is polled quietly.
void HVXAuthModel::qrcodeFetch() {
  bool poll;
  std::string ip, sni, token;
  int64_t port, sub_id;
  // Read before taking the lock below. qrcodePushUsername takes the same recursive mutex itself.
  std::optional<std::string> push_user = qrcodePushUsername();
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    poll = qrcodeInfo_ && !qrcodeInfo_->token.value_or("").empty();
    if (poll) token = *qrcodeInfo_->token;
    auto server = current();
    sub_id = server ? server->sub_id : 0;
    ip = vpn_ip_;
    sni = vpn_host_;
    port = vpn_port_;
  }
  if (!poll) {
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      qrcodeInfo_.reset();
      countdownTime_ = 0;
    }
    notifyBusy(true, "obtain_qrcode", HVXText("QRCODE_REQUEST", "获取二维码数据"));
  }
  const HVBrokerRsp rsp = HVSACBroker::qrcodeAuthenHostPortSniUsernameAuthSubIDToken(
      ip, port, sni, push_user.value_or(""), sub_id,
      poll ? std::optional<std::string>(token) : std::nullopt);
  const auto* data_ptr = rsp.dataAs<std::shared_ptr<HVAuthQRCodeInfo>>();
  std::shared_ptr<HVAuthQRCodeInfo> info = data_ptr != nullptr ? *data_ptr : nullptr;
  const QRAnswer answer = readQRAnswer(rsp, poll);
  const uint64_t qr_status = answer.status;
  std::optional<std::string> text;
  if (qr_status == kHVXQRConfirmed) {
    std::optional<std::string> uid;
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      countdownTime_ = 0;
      // info is non-null here: readQRAnswer yields kHVXQRConfirmed only for a response that
      // carries it with status 200 during a poll.
      if (qrcodeInfo_) qrcodeInfo_->uid = info->uid;
      uid = info->uid;
    }
    // The panel shows the confirmation at once; the submission's round trip runs on its own.
    notifyQRCode(std::nullopt, qr_status);
    // The confirmed uid is submitted as the username, with an empty password and the polled token
    // as the code. In submit, that token becomes qrcode_token.
    authUsernamePasswordCode(uid, std::string(), token);
    return;
  } else if (qr_status == kHVXQRShown && !poll) {
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      qrcodeInfo_ = info;
    }
    // initialization is true so countdownTime_ marks the moment the code was shown. Expiry in
    // handleTimer counts from here.
    startCountdownInterval(kQRPollInterval, true);
    text = info->qrcode_data;
  } else if (qr_status != kHVXQRFailed) {
    // The code was kept as shown or reported as scanned while polling, so the poll is re-armed
    // without resetting the code's life.
    startCountdownInterval(kQRPollInterval, false);
  }
  notifyQRCode(text, qr_status);
  if (qr_status == kHVXQRFailed) {
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      qrcodeInfo_.reset();
      countdownTime_ = 0;
      qrcodePushEnable_ = false;
      // A failure also clears auto-login for the saved record and stores it, so a later start will
      // not retry this on its own.
      record_->updateTrackItemsAutoLogin(nullptr, false);
      record_->store(false);
    }
    notifyErrMsg(answer.failure, answer.errcode);
  }
  // Busy was raised only for a fresh request, so only a fresh request lowers it.
  if (!poll) notifyBusy(false, std::nullopt, std::nullopt);
}

HVXAuthModel::QRAnswer HVXAuthModel::readQRAnswer(const HVBrokerRsp& rsp, bool poll) {
  const auto* data_ptr = rsp.dataAs<std::shared_ptr<HVAuthQRCodeInfo>>();
  const std::shared_ptr<HVAuthQRCodeInfo> info = data_ptr != nullptr ? *data_ptr : nullptr;
  const int64_t status = info ? info->status() : 0;
  const std::string message = info ? info->message().value_or("") : "";
  QRAnswer out;
  if (rsp.errcode() != 0 || !info) {
    // An answer without readable data but with errcode 0 is still reported with a nonzero code.
    out.errcode = rsp.errcode() != 0 ? rsp.errcode() : 0x0FFFFFFF;
    HVLog(2,
          "[trace][vpncli]Get QRCode failed: errcode=%" PRId64 ", status=%" PRId64 ", message=%s",
          out.errcode, status, message.c_str());
    // The action name fills the first %@ and the empty second value fills nothing further. The
    // gateway's errmsg follows after a space.
    out.failure =
        Fill(HVXText("XXX_FAIL", "%@失败："),
             poll ? HVXText("QRCODE_POLL", "轮询二维码") : HVXText("QRCODE_REQUEST", "获取二维码"),
             "") +
        " " + rsp.errmsg().value_or("");
    return out;
  }
  if (status == 200) {
    // The same status 200 means different outcomes: on a first request the code is ready to show,
    // and on a poll it has been confirmed.
    out.status = poll ? kHVXQRConfirmed : kHVXQRShown;
    return out;
  }
  if (poll && (status == 405 || status == 0 || status == 445 || status == 300)) {
    // During a poll, 405 and 0 keep the code shown and 445 and 300 mark it scanned. None of these
    // ends the polling.
    out.status = status == 405 || status == 0 ? kHVXQRShown : kHVXQRScanned;
    return out;
  }
  HVLog(2, "[trace][vpncli]%s QRCode failed: errcode=%" PRId64 ", status=%" PRId64 ", message=%s",
        poll ? "Polling" : "Get", rsp.errcode(), status, message.c_str());
  std::string format = poll ? HVXText("QRCODE_P_FAIL", "轮询二维码失败：[%ld]%@")
                            : HVXText("QRCODE_Q_FAIL", "获取二维码失败：[%ld]%@");
  const size_t at = format.find("%ld");
  // The numeric status goes into %ld first, then the gateway message fills %@. Example: status 410
  // with message "x" puts "[410]x" after the failure prefix.
  if (at != std::string::npos) format.replace(at, 3, std::to_string(status));
  out.failure = Fill(format, message, "");
  return out;
}
