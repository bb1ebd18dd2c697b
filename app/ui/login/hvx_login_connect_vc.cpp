/*
 * Turns the first login page's host and port fields into a connect request on the model, and fills
 * them from the model's saved values or from a popup menu of entries read from the model's record.
 * The main window drives it through the panel-delegate calls: refresh the fields, enable or
 * disable them while busy, and submit. Typed port text is parsed by hvx_port_value and
 * range-checked only at submit, while a saved port is clamped by hvx_port_shown for display.
 * Picking a menu entry only fills the fields; the clear entry empties the record and re-evaluates
 * whether the history button shows.
 */
#include "app/ui/login/hvx_login_connect_vc.h"

#include <QLabel>

#include <limits>

#include "app/control/login/hvx_auth_record.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/login/hvx_login_text.h"

namespace {

// A missing vpn_host key gives an empty string, so the field and menu title show no host.
QString HistoryHost(const HVJSON& entry) {
  return QString::fromStdString(hv_json_get_str(entry, "vpn_host", ""));
}

// The port is read as a string with default "443", so an entry without a port shows and fills 443.
QString HistoryPort(const HVJSON& entry) {
  return QString::fromStdString(hv_json_get_str(entry, "vpn_port", "443"));
}

}  // namespace

int64_t hvx_port_value(const QString& text) {
  const QString s = text.trimmed();
  int i = 0;
  bool negative = false;
  // Only one leading sign is read: "+-5" stops at the second sign and yields 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i].unicode() - '0';
    // Saturates instead of overflowing: once value*10+digit would pass kMax the value pins at kMax
    // and stays there, because kMax always exceeds (kMax-digit)/10. "70000" gives 70000; a
    // 30-digit string gives kMax, which onLoginPanelSubmit rejects as out of range.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  // A leading minus makes the result negative, so "-80" gives -80 and also fails the 1..65535
  // check.
  return negative ? -value : value;
}

// 65535 and above show as 65535, 1 and below as 1: a saved 0 shows 1, a saved 70000 shows 65535.
int64_t hvx_port_shown(int64_t port) {
  if (port > 65534) return 65535;
  if (port < 2) return 1;
  return port;
}

QString hvx_history_title(const HVJSON& entry) {
  QString host = HistoryHost(entry);
  // A host containing a colon is bracketed so the appended ":port" stays readable: "::1" with port
  // 443 gives "[::1]:443".
  if (host.contains(':')) host = QStringLiteral("[%1]").arg(host);
  QString title;
  const std::string label = hv_json_get_str(entry, "vpn_title", "");
  // The bracketed prefix appears only for a non-empty vpn_title: title "Work", host "a.b", port
  // "8443" gives "[Work] a.b:8443".
  if (!label.empty()) title = QStringLiteral("[%1] ").arg(QString::fromStdString(label));
  return title + host + ':' + HistoryPort(entry);
}

HVXLoginConnectVC::HVXLoginConnectVC(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("HVXLoginConnectVC"));
  resize(360, 300);
  host_ = new QLineEdit(this);
  host_->setObjectName(QStringLiteral("hostText"));
  host_->setGeometry(40, 70, 230, 30);
  port_ = new QLineEdit(this);
  port_->setObjectName(QStringLiteral("portText"));
  port_->setGeometry(276, 70, 64, 30);
  auto_login_ = new QCheckBox(hvx_login_text("AUTO_LOGIN", "自动登录"), this);
  auto_login_->setObjectName(QStringLiteral("autoLoginCKBox"));
  auto_login_->setGeometry(40, 112, 200, 24);
  history_btn_ = new QPushButton(QStringLiteral("▾"), this);
  history_btn_->setObjectName(QStringLiteral("historyBtn"));
  history_btn_->setGeometry(12, 70, 26, 30);
  history_btn_->setAutoDefault(false);
  history_btn_->setFlat(true);
  setTabOrder(host_, port_);
  setTabOrder(port_, auto_login_);
  setTabOrder(auto_login_, history_btn_);

  history_btn_->setToolTip(hvx_login_text("HIS_LIST", "历史记录"));
  host_->setReadOnly(false);
  port_->setReadOnly(false);
  connect(history_btn_, &QPushButton::clicked, this, [this] { onClickedBtnHistory(); });
  connect(auto_login_, &QCheckBox::clicked, this, [this] { onAutoLoginCBoxClicked(); });
  host_->setFocus();
}

// A null model leaves the box unchecked.
void HVXLoginConnectVC::setModel(std::shared_ptr<HVXLoginModel> model) {
  model_ = std::move(model);
  auto_login_->setChecked(model_ != nullptr && model_->isRemeberAutoLogin());
}

// The button shows only when the record holds at least two entries; no model or no record hides
// it.
void HVXLoginConnectVC::hideHistoryWhenShort() {
  const auto record = model_ != nullptr ? model_->record() : nullptr;
  history_btn_->setHidden(record == nullptr || record->history().size() < 2);
}

// Overwrites anything typed in both fields; with no model the host empties and the port shows 443.
void HVXLoginConnectVC::onLoginPanelUpdateViews() {
  hideHistoryWhenShort();
  host_->setText(model_ != nullptr ? QString::fromStdString(model_->vpn_host()) : QString());
  port_->setText(QString::number(model_ != nullptr ? hvx_port_shown(model_->vpn_port()) : 443));
  host_->setReadOnly(false);
  port_->setReadOnly(false);
}

void HVXLoginConnectVC::onLoginPanelBusy(bool busy) {
  for (QWidget* w : {static_cast<QWidget*>(host_), static_cast<QWidget*>(port_),
                     static_cast<QWidget*>(history_btn_), static_cast<QWidget*>(auto_login_)}) {
    w->setEnabled(!busy);
  }
}

// Nothing reaches the model unless the trimmed host is non-empty and the parsed port is within
// 1..65535; each failure shows its own alert. Trailing junk is dropped by the parser, so " 8443x"
// sends 8443.
void HVXLoginConnectVC::onLoginPanelSubmit() {
  const int64_t port = hvx_port_value(port_->text());
  // A host of blanks alone would connect to "": it is tested after trimming.
  const QString host = host_->text().trimmed();
  if (host.isEmpty()) {
    HVXViewKit::alertMessage(hvx_login_text("INFO_HOST", "请输入正确的服务器地址"), QString());
    return;
  }
  if (port < 1 || port > 65535) {
    HVXViewKit::alertMessage(hvx_login_text("INFO_PORT", "请输入正确的端口号[1-65535]，通常是 443"),
                             QString());
    return;
  }
  if (model_ != nullptr) {
    model_->connectHostPortRemember(host.toStdString(), port, auto_login_->isChecked());
  }
}

void HVXLoginConnectVC::onClickedBtnHistory() {
  // A new menu is built on every click from the record's current history; WA_DeleteOnClose frees
  // it on close, and menu_ is a QPointer, so it reads null afterwards.
  auto* menu = new QMenu(QStringLiteral("Contextual Menu"), this);
  menu->setObjectName(QStringLiteral("historyMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* header = menu->addAction(hvx_login_text("HIS_LIST", "历史记录"));
  header->setEnabled(false);
  const auto record = model_ != nullptr ? model_->record() : nullptr;
  const HVJSONArray history = record != nullptr ? record->history() : HVJSONArray();
  for (size_t i = 0; i < history.size(); ++i) {
    QAction* item = menu->addAction(hvx_history_title(history[i]));
    // The index captured by the lambda is what onClickedMenuItemHistory receives; the stored data
    // mirrors it.
    item->setData(static_cast<int>(i));
    connect(item, &QAction::triggered, this, [this, i] { onClickedMenuItemHistory(int(i)); });
  }
  menu->addSeparator();
  QAction* clear = menu->addAction(hvx_login_text("HIS_CLEAR", "清空记录"));
  // The clear action passes kClearTag, which onClickedMenuItemHistory tests before treating a tag
  // as an index.
  clear->setData(kClearTag);
  connect(clear, &QAction::triggered, this, [this] { onClickedMenuItemHistory(kClearTag); });
  // A previous menu still open is closed before the new one takes its place in menu_.
  if (menu_ != nullptr) menu_->close();
  menu_ = menu;
  HVXViewKit::popUpContextMenu(menu, this);
}

void HVXLoginConnectVC::onClickedMenuItemHistory(int tag) {
  const auto record = model_ != nullptr ? model_->record() : nullptr;
  if (record == nullptr) return;
  if (tag == kClearTag) {
    // After clearing, fewer than two entries remain, so the history button hides.
    record->clearHistory();
    hideHistoryWhenShort();
    return;
  }
  const HVJSONArray history = record->history();
  // History is read again here, so a tag at or beyond the current size is ignored rather than
  // indexed.
  if (tag < 0 || static_cast<size_t>(tag) >= history.size()) return;
  host_->setText(HistoryHost(history[tag]));
  port_->setText(HistoryPort(history[tag]));
}

// The choice is written to the model as soon as the box is clicked, not only at submit.
void HVXLoginConnectVC::onAutoLoginCBoxClicked() {
  if (model_ != nullptr) model_->setRemeberAutoLogin(auto_login_->isChecked());
}
