/*
 * Every forwarding call re-checks which panel is active, so a change in the model's combined list
 * retargets the next call without any notice. A call whose target panel is missing does nothing.
 * The QR code goes only to the single-factor panel.
 */
#include "app/ui/login/hvx_login_auth_box.h"

#include "app/ui/login/hvx_login_auth_combine_vc.h"
#include "app/ui/login/hvx_login_auth_partial_vc.h"

bool HVXLoginAuthBox::combined() const {
  // A box without a model counts as not combined, so it falls back to the single-factor panel.
  return model_ != nullptr && !model_->combineAuthList().empty();
}

HVXLoginPanelDelegate* HVXLoginAuthBox::activeVC() const {
  // A combined list without a registered combined panel has no active panel: nothing is sent.
  if (combined()) return combine_;
  return partial_;
}

void HVXLoginAuthBox::onLoginPanelReload() {
  if (auto* vc = activeVC()) vc->onLoginPanelReload();
}

void HVXLoginAuthBox::onLoginPanelBusy(bool busy) {
  if (auto* vc = activeVC()) vc->onLoginPanelBusy(busy);
}

void HVXLoginAuthBox::onLoginPanelSubmit() {
  if (auto* vc = activeVC()) vc->onLoginPanelSubmit();
}

void HVXLoginAuthBox::onLoginPanelUpdateViews() {
  if (auto* vc = activeVC()) vc->onLoginPanelUpdateViews();
}

// The countdown follows the same rule as activeVC, but it is written out here because
// setVerifyCodeCountdown is not part of the delegate interface.
void HVXLoginAuthBox::setVerifyCodeCountdown(int64_t seconds) {
  if (combined()) {
    if (combine_ != nullptr) combine_->setVerifyCodeCountdown(seconds);
  } else if (partial_ != nullptr) {
    partial_->setVerifyCodeCountdown(seconds);
  }
}

// While combined factors are listed, the QR update is dropped rather than kept for later.
void HVXLoginAuthBox::setQRCode(const std::optional<std::string>& qr, uint64_t status) {
  if (!combined() && partial_ != nullptr) partial_->setQRCode(qr, status);
}
