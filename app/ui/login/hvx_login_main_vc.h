#pragma once
// The login window: the server-address stage and the authentication stage sliding into each
// other, the submit and small buttons, and every event of the login model turned into a change
// of the window (busy sheet, slide, alerts, password and unlock sheets, closing on success).

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRect>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/kit/hv_x_dialogs.h"
#include "app/ui/login/hvx_login_auth_box.h"
#include "app/ui/login/hvx_login_model.h"
#include "app/ui/sheets/hvx_account_unlook_vc.h"

class HVXLoginConnectVC;
class HVXLoginAuthPartialVC;
class HVXLoginAuthCombineVC;

// The QR switch and back buttons for the model's state.
struct HVXBottomButtons {
  bool qrShown = false;
  bool qrToPassword = false;  // factor 18: back to the password, else to the QR code
  bool backShown = false;
  bool backTitled = false;  // "TITLE_BACK_ADDR", else an empty title
};
HVXBottomButtons hvx_bottom_buttons(int64_t stage, uint64_t factor, const HVAuthServerInfo& server,
                                    bool can_back, bool at_chain_head, bool combined);

class HVXLoginMainVC : public QWidget {
 public:
  static constexpr int kWidth = 360;
  static constexpr int kHeight = 540;
  static constexpr int kSlideMs = 500;
  inline static const char* kNotiUpdateSubviews = "HVX_NOTI_UPDATE_AUHEN_SUBVIEW";

  // Becomes the model's delegate; the window's destructor detaches it.
  explicit HVXLoginMainVC(std::shared_ptr<HVXLoginModel> model, QWidget* parent = nullptr);
  ~HVXLoginMainVC() override;

  // Registers "window_login_main" with the window factory, each window on the model given.
  static void registerWindow(std::function<std::shared_ptr<HVXLoginModel>()> model);

  // ---- the login model's events ----
  void onAuthModelBusy(bool busy, const std::optional<std::string>& reason,
                       const std::optional<std::string>& message);
  void onAuthModelUpdateBusyMessage(const std::string& message);
  void onAuthModelChangeToStage(int64_t stage);
  void onAuthModelChangeToFactor(uint64_t factor);
  void onAuthModelQrcode(const std::optional<std::string>& qr, uint64_t status);
  void onAuthModelCodeCountdown(int64_t seconds);
  void onAuthModelAccomplished(bool accomplished);
  void onAuthModelOccurErrMsg(const std::string& text, int64_t errcode);
  void onAuthModelInformativeText(const std::string& text);
  void onAuthModelPasswordTrack(std::shared_ptr<HVXAuthTrackItem> item, int64_t errcode,
                                std::function<void()> completion);
  void onAuthModelAccountUnlookTrack(std::shared_ptr<HVXAuthTrackItem> item, int64_t errcode,
                                     const std::string& errmsg, std::function<void()> completion);

  // ---- actions ----
  void onClickedBtnSubmit();
  void onClickedBtnBack();
  void onClickedBtnQRCode();
  void onClickedBtnContact() {}

  void switchStageAnimation(bool animated);
  void relayoutControls();
  void relayoutBottomButtons();
  void updateAuthenSubViews();
  void showAccountUnlookVCWithTrack(std::shared_ptr<HVXAuthTrackItem> track);
  // The rectangle a sheet of the window takes: proposed with y 420 for a popup dialog, else 518,
  // counted from the window's bottom.
  static QRect positionSheet(const QWidget* sheet, const QRect& proposed);

  const std::shared_ptr<HVXLoginModel>& model() const { return model_; }
  HVXLoginConnectVC* connectVC() const { return connect_vc_; }
  HVXLoginAuthBox& authBox() { return box_; }
  HVXLoginAuthPartialVC* partialVC() const { return partial_vc_; }
  HVXLoginAuthCombineVC* combineVC() const { return combine_vc_; }
  HVXWaitingSheetVC* busySheet() const { return busy_sheet_.data(); }
  HVXAccountUnlookVC* accountUnlookVC() const { return unlock_vc_.data(); }
  QWidget* connectView() const { return connect_view_; }
  QStackedWidget* authTabView() const { return auth_tab_; }
  QLabel* addrLabel() const { return addr_label_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* qrcodeButton() const { return qrcode_; }
  QPushButton* contactButton() const { return contact_; }
  QLabel* bannerImage() const { return banner_; }
  QLabel* dravelmoTipsLabel() const { return tips_; }
  // The running slide, while one runs.
  QAbstractAnimation* slideAnimation() const { return slide_.data(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class Forwarder;
  void handleNotification(const HVJSON& object);
  void submitHiddenForFactor18();
  void setPanelsHidden(bool hidden);
  // Return submits the login only while no unlock sheet is open: in the sheet it is the sheet's.
  void updateReturnKeys();

  std::shared_ptr<HVXLoginModel> model_;
  std::shared_ptr<Forwarder> forwarder_;
  bool first_appear_ = true;
  HVXLoginAuthBox box_;
  HVXLoginConnectVC* connect_vc_;
  HVXLoginAuthPartialVC* partial_vc_;
  HVXLoginAuthCombineVC* combine_vc_;
  QPointer<HVXWaitingSheetVC> busy_sheet_;
  QPointer<HVXAccountUnlookVC> unlock_vc_;
  std::vector<QShortcut*> return_keys_;
  QWidget* stage_container_;
  QWidget* connect_view_;
  QStackedWidget* auth_tab_;
  QLabel* addr_label_;
  QPushButton* submit_;
  QPushButton* back_;
  QPushButton* qrcode_;
  QPushButton* contact_;
  QLabel* banner_;
  QLabel* tips_;
  QPointer<QAbstractAnimation> slide_;
  uint64_t observer_ = 0;
};
