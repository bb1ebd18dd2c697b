#pragma once
// The panel box: picks the authentication stage's active panel (the combined one while the
// model reports combined factors, else the single-factor one) and forwards requests to it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/login/hvx_login_model.h"
#include "app/ui/login/hvx_login_panel.h"

class HVXLoginAuthPartialVC;
class HVXLoginAuthCombineVC;

class HVXLoginAuthBox : public HVXLoginPanelDelegate {
 public:
  // The active panel; none when the one the rule picks is not registered.
  HVXLoginPanelDelegate* activeVC() const;

  void onLoginPanelReload() override;
  void onLoginPanelBusy(bool busy) override;
  void onLoginPanelSubmit() override;
  void onLoginPanelUpdateViews() override;
  void setVerifyCodeCountdown(int64_t seconds);
  void setQRCode(const std::optional<std::string>& qr, uint64_t status);

  const std::shared_ptr<HVXLoginModel>& authModel() const { return model_; }
  void setAuthModel(std::shared_ptr<HVXLoginModel> model) { model_ = std::move(model); }
  // The panels are widgets of the window; the box only borrows them.
  HVXLoginAuthPartialVC* partialVC() const { return partial_; }
  void setPartialVC(HVXLoginAuthPartialVC* panel) { partial_ = panel; }
  HVXLoginAuthCombineVC* combineVC() const { return combine_; }
  void setCombineVC(HVXLoginAuthCombineVC* panel) { combine_ = panel; }

 private:
  bool combined() const;

  std::shared_ptr<HVXLoginModel> model_;
  HVXLoginAuthPartialVC* partial_ = nullptr;
  HVXLoginAuthCombineVC* combine_ = nullptr;
};
