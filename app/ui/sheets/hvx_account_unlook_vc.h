#pragma once
// Unlocks a locked gateway account with the last characters of an identity document: the user
// confirms the login name, picks the kind of document and enters the code, and the sheet sends
// "sac_account_unlook" through the login model. A child view over the login window's content,
// faded in and out.

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "app/control/login/hvx_auth_track_item.h"
#include "core/runtime/hv_json.h"

class HVXAuthModel;

class HVXAccountUnlookVC : public QWidget {
 public:
  explicit HVXAccountUnlookVC(QWidget* parent = nullptr);
  ~HVXAccountUnlookVC() override;

  // Stores the track; its known user name fills the login field and locks it.
  void setTrack(std::shared_ptr<HVXAuthTrackItem> track);
  const std::shared_ptr<HVXAuthTrackItem>& track() const { return track_; }
  void setAuthModel(std::weak_ptr<HVXAuthModel> model) { authModel_ = std::move(model); }
  // Called once the sheet went away.
  void setCloseDidCallback(std::function<void()> callback) {
    closeDidCallback_ = std::move(callback);
  }

  // Removes the sheet (faded out of its presenter, else its window closed) and deletes it once
  // gone, then the callback.
  void dimiss();
  void onChangedPopupAuth();
  void onSubmitClicked();

  // The document kinds: {"name", "type"} in pop-up order, and the chosen one.
  const HVJSONArray& authTypes() const { return authTypes_; }
  const HVJSON& selectedTypeDic() const { return selectedTypeDic_; }

  QComboBox* typeListPopup() const { return typeListPopup_; }
  QLineEdit* usernameTextTF() const { return usernameTextTF_; }
  QLineEdit* tokenTextTF() const { return tokenTextTF_; }
  QPushButton* submitBtn() const { return submitBtn_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> closeDidCallback_;
  std::shared_ptr<HVXAuthTrackItem> track_;
  std::weak_ptr<HVXAuthModel> authModel_;
  HVJSONArray authTypes_;
  HVJSON selectedTypeDic_;

  QComboBox* typeListPopup_;
  QLineEdit* usernameTextTF_;
  QLineEdit* tokenTextTF_;
  QPushButton* submitBtn_;
};
