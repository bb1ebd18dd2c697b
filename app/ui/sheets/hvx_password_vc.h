#pragma once
// The sheet that sets a password on first login or changes one: it shows the gateway's policy,
// checks the new password against it before anything is sent, lets the user pick the login step
// whose account changes, and sends "sac_password_set" through the login model. A window-modal
// dialog of its parent that ends with 1000 after a change and 1001 otherwise.

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/control/login/hvx_auth_track_item.h"
#include "client/models/hv_password_policy.h"
#include "core/runtime/hv_json.h"

// The sheet's return codes.
constexpr int kHVXPasswordSucceeded = 1000;
constexpr int kHVXPasswordCancelled = 1001;

// What the opener hands the sheet.
struct HVXPasswordSheetOptions {
  std::string vpn_host;
  // Decimal text or number; read as an integer.
  HVJSON vpn_port;
  std::optional<HVPasswordPolicy> policy;
  std::optional<std::vector<std::shared_ptr<HVXAuthTrackItem>>> auth_tracks;
  // "YES": a first-time set; anything else a change.
  std::string initialization;
  // "YES" when the opener closes the login's step after a success.
  std::string succeeded_close = "NO";
};

// What the local check reads: the three fields and whether the old one is shown.
struct HVXPasswordInput {
  QString oldPassword;
  QString newPassword;
  QString confirmPassword;
  bool oldVisible = false;
};

class HVXPasswordVC : public QDialog {
 public:
  explicit HVXPasswordVC(QWidget* parent = nullptr);

  // Makes the sheet "window_password" on parent with the options and opens it; completion, when
  // given, gets the return code. The sheet deletes itself when it ends.
  static HVXPasswordVC* beginSheetForWindow(QWidget* parent, const HVXPasswordSheetOptions& options,
                                            std::function<void(int code)> completion);

  // The first failing check's text, or none when the input passes. Lengths are UTF-16 units.
  static std::optional<QString> checkInput(const HVXPasswordInput& input,
                                           const std::optional<HVPasswordPolicy>& policy,
                                           uint64_t sub_type);
  // The same for the sheet's own fields and policy.
  std::optional<QString> checkInput(uint64_t sub_type) const;
  // The policy as the sheet shows it.
  static QString policyText(const HVPasswordPolicy& policy);

  void setPasswordOptions(const HVXPasswordSheetOptions& options) { passwordOptions_ = options; }
  const HVXPasswordSheetOptions& passwordOptions() const { return passwordOptions_; }
  // Fills the sheet from the options; runs each time it is shown.
  void viewWillAppear();

  void onClickedBtnSubmit();
  void onClickedBtnClose();
  void onChangedPopupAuthList();
  void setBusy(bool busy);

  bool reseting() const { return reseting_; }
  bool succeeded() const { return succeeded_; }
  const std::vector<std::shared_ptr<HVXAuthTrackItem>>& tracks() const { return tracks_; }

  QLabel* policyLabel() const { return policyLabel_; }
  QLabel* firstTimeLabel() const { return firstTimeLabel_; }
  QComboBox* authTraksPopup() const { return authTraksPopup_; }
  QLineEdit* passOldText() const { return passOldText_; }
  QLineEdit* passNewText() const { return passNewText_; }
  QLineEdit* passConfirmText() const { return passConfirmText_; }
  QPushButton* cancelBtn() const { return cancelBtn_; }
  QPushButton* submitBtn() const { return submitBtn_; }
  QProgressBar* busyIndicator() const { return busyIndicator_; }

 protected:
  void showEvent(QShowEvent* event) override;
  // Esc cancels, except while a request runs.
  void reject() override;

 private:
  HVXPasswordSheetOptions passwordOptions_;
  std::optional<HVPasswordPolicy> policy_;
  std::vector<std::shared_ptr<HVXAuthTrackItem>> tracks_;
  bool reseting_ = true;
  bool succeeded_ = false;
  bool busy_ = false;

  QLabel* policyLabel_;
  QLabel* firstTimeLabel_;
  QLabel* oldLabel_;
  QComboBox* authTraksPopup_;
  QLineEdit* passOldText_;
  QLineEdit* passNewText_;
  QLineEdit* passConfirmText_;
  QPushButton* cancelBtn_;
  QPushButton* submitBtn_;
  QProgressBar* busyIndicator_;
};
