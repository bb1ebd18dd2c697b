#pragma once
// The login window's first page: gateway host and port, the remember box, the history menu.

#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "app/ui/login/hvx_login_model.h"
#include "app/ui/login/hvx_login_panel.h"

// The port as the field's integer value: leading blanks and a sign, then the leading digits;
// no digits read as 0; out-of-range values saturate.
int64_t hvx_port_value(const QString& text);
// The port the page shows for a saved one: clamped into 1..65535.
int64_t hvx_port_shown(int64_t port);
// A history entry's menu title: "[title] host:port", an IPv6 host in brackets.
QString hvx_history_title(const HVJSON& entry);

class HVXLoginConnectVC : public QWidget, public HVXLoginPanelDelegate {
 public:
  static constexpr int kClearTag = 1024;
  explicit HVXLoginConnectVC(QWidget* parent = nullptr);

  void setModel(std::shared_ptr<HVXLoginModel> model);

  void onLoginPanelUpdateViews() override;
  void onLoginPanelBusy(bool busy) override;
  void onLoginPanelSubmit() override;
  void onClickedBtnHistory();
  // tag: an entry's index, or kClearTag.
  void onClickedMenuItemHistory(int tag);
  void onAutoLoginCBoxClicked();

  QLineEdit* hostText() const { return host_; }
  QLineEdit* portText() const { return port_; }
  QCheckBox* autoLoginCKBox() const { return auto_login_; }
  QPushButton* historyBtn() const { return history_btn_; }
  // The last history menu popped up, while it exists.
  QMenu* historyMenu() const { return menu_.data(); }

 private:
  void hideHistoryWhenShort();

  std::shared_ptr<HVXLoginModel> model_;
  QLineEdit* host_;
  QLineEdit* port_;
  QCheckBox* auto_login_;
  QPushButton* history_btn_;
  QPointer<QMenu> menu_;
};
