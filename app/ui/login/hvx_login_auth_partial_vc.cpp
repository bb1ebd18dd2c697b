/*
 * Builds the single-factor panel. On each views update it copies the model's state into an
 * HVXPartialInput, passes it to hvx_partial_layout, and applies the returned visibility,
 * editability, placeholders, focus and hint to the widgets. Hint and link positions come from
 * hvx_hint_layout as frames measured from the panel's bottom, which placeFromBottom converts.
 * Chosen and dropped certificate files both end in performDropedFile. Submission checks only the
 * visible fields before calling authUsernamePasswordCode, and QR status changes rewrite the hint
 * while the QR container is shown.
 */
#include "app/ui/login/hvx_login_auth_partial_vc.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/login/hvx_login_code_sender.h"
#include "app/ui/login/hvx_login_partial_layout.h"
#include "app/ui/login/hvx_login_text.h"

namespace {

// This is the height of every input row. It also sizes the drop box and locates the hint at the
// user field.
constexpr int kFieldHeight = 30;
constexpr int kUserY = 75;  // the user-name field's top

// Example: a text 28 px wide gives a cell 32 px wide. An empty text gives width 0 but still the
// font's line height.
QSize TextCell(const QWidget* view, const QString& text) {
  const QFontMetrics fm(view->font());
  return QSize(text.isEmpty() ? 0 : fm.horizontalAdvance(text) + 4, fm.height());
}

}  // namespace

void HVXDropBorderView::setBorderWidth(double width) {
  // update() schedules a repaint so the new width is drawn.
  border_width_ = width;
  update();
}

void HVXDropBorderView::paintEvent(QPaintEvent*) {
  // A width of 0 or less paints nothing; this is how the border is hidden.
  if (border_width_ <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // With width 2 the pattern is {4, 4}, which is 8 px of dash and 8 px of gap on screen.
  QPen pen(QColor(211, 211, 211), border_width_);
  // Dashes of 8 and gaps of 8, counted in pen widths.
  pen.setDashPattern({8.0 / border_width_, 8.0 / border_width_});
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 12, 12);
  p.drawPath(path);
}

HVXLoginAuthPartialVC::HVXLoginAuthPartialVC(QWidget* parent) : HVXDropableView(parent) {
  setObjectName(QStringLiteral("HVXLoginAuthPartialVC"));
  resize(kWidth, kHeight);
  auth_list_ = new QComboBox(this);
  auth_list_->setObjectName(QStringLiteral("authListPopup"));
  auth_list_->setGeometry(40, 8, 280, 28);
  auth_sub_ = hvx_plain_label(this, "authSubText");
  auth_sub_->setGeometry(40, 40, 280, 24);
  auth_sub_->setAlignment(Qt::AlignCenter);
  dropbox_ = new HVXDropBorderView(this);
  dropbox_->setObjectName(QStringLiteral("dropboxView"));
  // The box starts 8 px above the user-name field (y 67) and is 2 × 30 + 26 = 86 px tall, so it
  // ends at 153, past the password row's bottom at 145.
  dropbox_->setGeometry(20, kUserY - 8, 320, 2 * kFieldHeight + 26);
  username_ = new QLineEdit(this);
  username_->setObjectName(QStringLiteral("usernameText"));
  username_->setGeometry(40, kUserY, 280, kFieldHeight);
  cert_btn_ = new QPushButton(QStringLiteral("…"), this);
  cert_btn_->setObjectName(QStringLiteral("certFileBtn"));
  cert_btn_->setGeometry(290, kUserY, 30, kFieldHeight);
  cert_btn_->setAutoDefault(false);
  // The drop button is a child of the drop box, so (2, 2) is measured from the box's corner.
  drop_btn_ = new QPushButton(dropbox_);
  drop_btn_->setObjectName(QStringLiteral("dropButton"));
  drop_btn_->setGeometry(2, 2, 14, 14);
  drop_btn_->setFlat(true);
  drop_btn_->setAutoDefault(false);
  pass_tab_ = new QStackedWidget(this);
  pass_tab_->setObjectName(QStringLiteral("passTab"));
  pass_tab_->setGeometry(40, kUserY + 40, 280, kFieldHeight);
  pass_obscure_ = new QLineEdit(pass_tab_);
  pass_obscure_->setObjectName(QStringLiteral("passObcureText"));
  pass_obscure_->setProperty("identifier", QStringLiteral("secure"));
  hvx_secret_field(pass_obscure_, true);
  pass_clear_ = new QLineEdit(pass_tab_);
  pass_clear_->setObjectName(QStringLiteral("passClearText"));
  pass_clear_->setProperty("identifier", QStringLiteral("insecure"));
  hvx_secret_field(pass_clear_, false);
  pass_tab_->addWidget(pass_obscure_);
  pass_tab_->addWidget(pass_clear_);
  pass_toggle_ = new QPushButton(this);
  pass_toggle_->setObjectName(QStringLiteral("passToggleBtn"));
  pass_toggle_->setGeometry(322, kUserY + 45, 20, 20);
  pass_toggle_->setFlat(true);
  pass_toggle_->setAutoDefault(false);
  pass_toggle_->setFocusPolicy(Qt::NoFocus);
  // The starting icon matches the obscured field, which is stack index 0 and shown first.
  pass_toggle_->setIcon(QIcon(QPixmap::fromImage(
      HVXTheme::imageNamed(QStringLiteral("ic_passw_insecure")).value_or(QImage()))));
  code_ = new QLineEdit(this);
  code_->setObjectName(QStringLiteral("verifyCodeText"));
  code_->setGeometry(40, kUserY + 80, 190, kFieldHeight);
  hvx_secret_field(code_, false);
  const HVXCodeSender sender = hvx_code_sender(this, QRect(236, kUserY + 80, 84, kFieldHeight));
  send_btn_ = sender.send;
  countdown_ = sender.countdown;
  retrieve_ = new QPushButton(this);
  retrieve_->setObjectName(QStringLiteral("retrieveButton"));
  retrieve_->setFlat(true);
  retrieve_->setAutoDefault(false);
  retrieve_->setFocusPolicy(Qt::NoFocus);
  retrieve_->move(240, kUserY + 72);
  qr_container_ = new QWidget(this);
  qr_container_->setObjectName(QStringLiteral("qrcodeContainerView"));
  hints_ = hvx_plain_label(this, "hintsLabel");
  hyperlink_ = new QPushButton(this);
  hyperlink_->setObjectName(QStringLiteral("hyperlinkButton"));
  hyperlink_->setFlat(true);
  hyperlink_->setAutoDefault(false);
  hyperlink_->setFocusPolicy(Qt::NoFocus);
  // The tab chain holds both password fields; Qt skips whichever one is hidden in the stack.
  setTabOrder(username_, pass_obscure_);
  setTabOrder(pass_obscure_, pass_clear_);
  setTabOrder(pass_clear_, code_);
  setTabOrder(code_, send_btn_);

  // The embedded QR panel.
  qr_container_->setGeometry(80, kHeight - 25 - 200, 200, 200);
  qrcode_vc_ = new HVXLoginQRCodeVC(qr_container_);
  qrcode_vc_->move(0, 0);

  cert_btn_->setToolTip(hvx_login_text("TIP_CERT_FILE", "选取证书文件"));
  hyperlink_->setToolTip(hvx_login_text("TIP_ORVKEY_APP", "下载手机VPN令牌软件"));
  const QColor link = HVXTheme::colorForKey(QStringLiteral("color_link"));
  HVXViewKit::setButton(hyperlink_, hvx_login_text("DOWNLOAD", "下载"), link, 0, true);
  HVXViewKit::setButton(retrieve_, hvx_login_text("TITLE_PASSW", "忘了密码？"), Qt::gray, 0, false);
  // The retrieve button is its text cell plus 8 px in each direction.
  retrieve_->resize(TextCell(retrieve_, retrieve_->text()) + QSize(8, 8));
  acceptFileTypes = {QStringLiteral(".pfx"), QStringLiteral(".p12"), QStringLiteral(".pem")};
  // Drops are limited to these certificate extensions, and the panel acts as its own drop delegate
  // through performDropedFile.
  dropDelegate = this;
  dropbox_->setBorderWidth(0);
  auth_list_->clear();

  // activated fires only on a user choice, not on the setCurrentIndex call in reload, so
  // rebuilding the list never reselects in the model.
  connect(auth_list_, &QComboBox::activated, this, [this] { onChangedPopupAuth(); });
  connect(cert_btn_, &QPushButton::clicked, this, [this] { onClickedBtnCertFile(); });
  connect(drop_btn_, &QPushButton::clicked, this, [this] { onClickedBtnDrop(); });
  connect(send_btn_, &QPushButton::clicked, this, [this] { onClickedBtnSendCode(); });
  connect(hyperlink_, &QPushButton::clicked, this, [this] { onClickedBtnHyperlink(); });
  connect(retrieve_, &QPushButton::clicked, this, [this] { onClickedBtnRetrieve(); });
  connect(pass_toggle_, &QPushButton::clicked, this, [this] { onClickBtnPasswToggle(); });
}

void HVXLoginAuthPartialVC::setModel(std::shared_ptr<HVXLoginModel> model) {
  model_ = std::move(model);
  // The QR sub-panel shares the same model.
  qrcode_vc_->setModel(model_);
}

uint64_t HVXLoginAuthPartialVC::factor() const {
  return model_ != nullptr ? model_->factor() : 0;
}

std::shared_ptr<HVAuthServerInfo> HVXLoginAuthPartialVC::server() const {
  auto s = model_ != nullptr ? model_->current() : nullptr;
  return s != nullptr ? s : std::make_shared<HVAuthServerInfo>();
}

QString HVXLoginAuthPartialVC::gatewayAddress() const {
  if (model_ == nullptr) return QString();
  return HVXViewKit::formatVPNHost(QString::fromStdString(model_->vpn_host()),
                                   static_cast<long>(model_->vpn_port()));
}

void HVXLoginAuthPartialVC::placeFromBottom(QWidget* view, const QRect& frame) const {
  view->setGeometry(frame.x(), kHeight - frame.y() - frame.height(), frame.width(), frame.height());
}

// The first entry whose authid matches the current one is selected. If none matches, the index
// stays -1 and nothing is selected. A missing name shows as empty text.
void HVXLoginAuthPartialVC::onLoginPanelReload() {
  // The list is cleared before the model check, so a panel without a model shows no stale entries.
  auth_list_->clear();
  if (model_ == nullptr) return;
  const auto current = model_->current();
  int selected = -1;
  const auto list = model_->authList();
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    auth_list_->addItem(QString::fromStdString(s != nullptr ? s->name.value_or("") : ""));
    if (s != nullptr && current != nullptr && s->authid == current->authid && selected < 0) {
      selected = static_cast<int>(i);
    }
  }
  auth_list_->setCurrentIndex(selected);
}

void HVXLoginAuthPartialVC::onLoginPanelUpdateViews() {
  const auto s = server();
  HVXPartialInput in;
  in.factor = factor();
  // The current entry is copied by value into the layout input.
  in.server = *s;
  in.autoLogin = model_ != nullptr && model_->isAutoLogin();
  // Without a model the panel counts as at the chain head; autoLogin and passwRetrievable count as
  // false.
  in.atChainHead = model_ == nullptr || model_->isAtChainHead();
  in.passwRetrievable = model_ != nullptr && model_->passwRetrievable();
  in.hasDropBorder = true;
  in.username = model_ != nullptr ? model_->username() : std::string();
  const HVXPartialLayout out = hvx_partial_layout(in);

  auth_sub_->setText(QString::fromStdString(s->sub_name.value_or("")));
  auth_list_->setHidden(model_ != nullptr && model_->authHidden());
  // The sub name is hidden along with the list, and also when the entry's authid equals its
  // sub_id.
  auth_sub_->setHidden(auth_list_->isHidden() || s->authid == s->sub_id);
  countdown_->hide();
  QPalette hint = hints_->palette();
  hint.setColor(QPalette::WindowText, HVXTheme::colorForKey(QStringLiteral("color_hint")));
  hints_->setPalette(hint);
  // The backup value saved here is used by onLoginPanelSubmit in place of a name containing '*'.
  cell_phone_bak_ = out.cellPhoneBak;
  // The layout's userText, when present, overrides the model's user name.
  username_->setText(out.userText.value_or(QString::fromStdString(in.username)));
  // Each update resets both password fields to the model's password and clears the code field.
  setPassowrdString(model_ != nullptr ? QString::fromStdString(model_->password()) : QString());
  code_->clear();

  auto apply = [](QLineEdit* field, const HVXFieldLayout& f) {
    field->setVisible(f.shown);
    field->setReadOnly(!f.editable);
    field->setPlaceholderText(f.placeholder);
  };
  apply(username_, out.user);
  apply(pass_obscure_, out.pass);
  // Both password fields get the same layout, and the stack and toggle follow pass.shown.
  apply(pass_clear_, out.pass);
  pass_tab_->setVisible(out.pass.shown);
  pass_toggle_->setVisible(out.pass.shown);
  apply(code_, out.code);
  send_btn_->setVisible(out.sendShown);
  cert_btn_->setVisible(out.certShown);
  drop_btn_->setVisible(out.certShown);
  setAcceptDrops(out.acceptDrops);
  dropbox_->setBorderWidth(out.borderWidth);
  retrieve_->setVisible(out.retrieveShown);
  setQRCodeViewState(out.qrState);

  // kPass focuses whichever password field is currently shown. Any other focus value clears the
  // current focus.
  QWidget* focus = out.focus == HVXPartialLayout::kUser   ? static_cast<QWidget*>(username_)
                   : out.focus == HVXPartialLayout::kPass ? getPasswordTextField()
                   : out.focus == HVXPartialLayout::kCode ? static_cast<QWidget*>(code_)
                                                          : nullptr;
  if (focus != nullptr) {
    focus->setFocus();
  } else if (QWidget* f = focusWidget()) {
    f->clearFocus();
  }
  // At the user field, the hint's y is 330 − 75 − 30 = 225, the bottom edge of the user-name field
  // measured from the panel's bottom.
  updateHintsText(out.hint, out.hintAtUserField ? kHeight - kUserY - kFieldHeight : 0);
}

void HVXLoginAuthPartialVC::updateHintsText(const QString& text, int y) {
  const auto s = server();
  hints_->setText(text);
  const QSize cell = TextCell(hints_, text);
  const uint64_t f = factor();
  HVXHintInput in;
  in.factor = f;
  in.subType = s->sub_type;
  in.textWidth = cell.width();
  in.textHeight = cell.height();
  in.y = y;
  // Factor 17 or sub_type 16 selects the app-specific download title.
  const bool app_link = f == 17 || s->sub_type == 16;
  const QString title = app_link ? hvx_login_text_app("INFO_ORVKEY_DOWN", "下载%@")
                                 : hvx_login_text("DOWNLOAD", "下载");
  HVXViewKit::setButton(hyperlink_, title, HVXTheme::colorForKey(QStringLiteral("color_link")), 0,
                        true);
  // The link's width is measured with the title that was just set, so the layout sees the current
  // text.
  in.linkWidth = TextCell(hyperlink_, title).width();
  const HVXHintLayout out = hvx_hint_layout(in);
  // Word wrap is switched on only when the layout gives the label less width than the text needs.
  hints_->setWordWrap(out.label.width() < cell.width());
  hints_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  placeFromBottom(hints_, out.label);
  hyperlink_->setVisible(out.linkShown);
  if (out.linkShown) {
    // The link target is rebuilt only while the link is shown; otherwise the previous target
    // stays.
    hyperlink_target_ = QStringLiteral("https://%1/sectoken.html").arg(gatewayAddress());
    placeFromBottom(hyperlink_, out.link);
  }
}

// Busy state disables only the three buttons; the text fields stay editable.
void HVXLoginAuthPartialVC::onLoginPanelBusy(bool busy) {
  cert_btn_->setEnabled(!busy);
  drop_btn_->setEnabled(!busy);
  send_btn_->setEnabled(!busy);
}

void HVXLoginAuthPartialVC::onLoginPanelSubmit() {
  const auto s = server();
  std::string username = username_->text().toStdString();
  const std::string password = getPassordString().toStdString();
  const std::string code = code_->text().toStdString();
  // With sub_type 9, a name containing '*' and a saved backup, the backup is sent instead of the
  // shown name.
  if (s->sub_type == 9 && username.find('*') != std::string::npos && cell_phone_bak_) {
    username = *cell_phone_bak_;
  }
  const uint64_t f = factor();
  // Only visible fields are checked. Factor 2 asks for a certificate instead of a name.
  if (!username_->isHidden() && username.empty()) {
    HVXViewKit::alertMessage(f == 2 ? hvx_login_text("TIP_CERT", "请选取登录证书")
                                    : hvx_login_text("TIP_UNAME", "请输入登录用户名"),
                             QString());
    return;
  }
  // An empty password blocks submission only for sub_type 16 or factor 17; in every other case it
  // goes through empty.
  if (!pass_tab_->isHidden() && password.empty()) {
    if (s->sub_type == 16) {
      static const struct {
        const char* key;
        const char* zh;
      } kTokenHints[] = {{"HINT_ORVKEY_TOKEN0", "请输入%@动态口令"},
                         {"HINT_ORVKEY_TOKEN1", "请输入密码+%@动态口令"},
                         {"HINT_ORVKEY_TOKEN2", "请输入前缀+%@动态口令"}};
      // A sub_token of 2 or 1 picks that hint; any other value picks hint 0.
      const auto& hint = kTokenHints[s->sub_token == 2 ? 2 : s->sub_token == 1 ? 1 : 0];
      HVXViewKit::alertMessage(hvx_login_text_app(hint.key, hint.zh), QString());
      return;
    }
    if (f == 17) {
      HVXViewKit::alertMessage(hvx_login_text("HINT_TOKEN", "请输入动态口令"), QString());
      return;
    }
  }
  if (!code_->isHidden() && code.empty()) {
    HVXViewKit::alertMessage(hvx_login_text("TIP_VCODE", "请输入验证码"), QString());
    return;
  }
  if (model_ != nullptr) model_->authUsernamePasswordCode(username, password, code);
}

// The QR sub-panel is always updated. The hint changes only while the container is visible:
// statuses 0 and 1 prompt for scanning or push approval, 3 to 5 report an outcome, and any other
// status leaves the hint as it is.
void HVXLoginAuthPartialVC::setQRCode(const std::optional<std::string>& qr, uint64_t status) {
  qrcode_vc_->setQRCode(qr, status);
  if (qr_container_->isHidden()) return;
  switch (status) {
    case 0:
    case 1:
      updateHintsText(model_ != nullptr && model_->qrcodePushUsername()
                          ? hvx_login_text_app("TIP_PUSH_AUTHR", "请使用手机%@授权登录")
                          : hvx_login_text_app("INFO_QRCODE_SCAN", "请使用%@扫码登录"),
                      0);
      break;
    case 3:
      updateHintsText(hvx_login_text("INFO_QRCODE_SUCC", "扫码完成，验证通过"), 0);
      break;
    case 4:
      updateHintsText(hvx_login_text("INFO_QRCODE_TO", "二维码已过期，请刷新"), 0);
      break;
    case 5:
      updateHintsText(hvx_login_text("INFO_QRCODE_FAIL", "获取二维码失败"), 0);
      break;
    default:
      break;
  }
}

void HVXLoginAuthPartialVC::setQRCodeViewState(uint64_t state) {
  // Only state 2 shows the QR container.
  qr_container_->setVisible(state == 2);
}

void HVXLoginAuthPartialVC::setVerifyCodeCountdown(int64_t seconds) {
  hvx_code_sender_countdown({send_btn_, countdown_}, seconds);
}

void HVXLoginAuthPartialVC::performDropedFile(const QString& path) {
  // Files are taken only for factor 2. Re-dropping the path already shown changes nothing, and a
  // new file clears the password.
  if (factor() != 2) return;
  if (path == username_->text()) return;
  username_->setText(path);
  username_->setToolTip(path);
  setPassowrdString(QString());
}

void HVXLoginAuthPartialVC::onChangedPopupAuth() {
  if (model_ != nullptr) model_->selectAuthAtIndex(auth_list_->currentIndex());
}

void HVXLoginAuthPartialVC::onClickedBtnCertFile() {
  const auto path = HVXViewKit::chooseOneFileForTypes(
      {QStringLiteral("pfx"), QStringLiteral("p12"), QStringLiteral("pem")}, nullptr, nullptr);
  // Cancelling the chooser leaves the panel unchanged.
  if (path) performDropedFile(*path);
}

void HVXLoginAuthPartialVC::onClickedBtnSendCode() {
  // The target as shown: a masked SMS number goes as it is, which gateways that hand out
  // masked targets expect.
  if (model_ != nullptr) model_->requestVerifyCodeForTarget(username_->text().toStdString());
}

void HVXLoginAuthPartialVC::onClickedBtnHyperlink() {
  HVXViewKit::openURL(hyperlink_target_);
}

QString HVXLoginAuthPartialVC::retrieveTarget() const {
  return QStringLiteral("https://%1/find_pass.php").arg(gatewayAddress());
}

void HVXLoginAuthPartialVC::onClickedBtnRetrieve() {
  HVXViewKit::openURL(retrieveTarget());
}

QLineEdit* HVXLoginAuthPartialVC::getPasswordTextField() const {
  // This returns whichever password field the stack currently shows.
  return pass_tab_->currentWidget() == pass_clear_ ? pass_clear_ : pass_obscure_;
}

void HVXLoginAuthPartialVC::setPassowrdString(const QString& text) {
  // Both fields are set so that toggling shows the same text.
  pass_obscure_->setText(text);
  pass_clear_->setText(text);
}

void HVXLoginAuthPartialVC::onClickBtnPasswToggle() {
  // Partial fields are not mirrored on edit, so the text is copied into the target field just
  // before it is shown.
  const bool clear_now = pass_tab_->currentWidget() == pass_clear_;
  if (clear_now) {
    pass_obscure_->setText(pass_clear_->text());
    pass_tab_->setCurrentWidget(pass_obscure_);
  } else {
    pass_clear_->setText(pass_obscure_->text());
    pass_tab_->setCurrentWidget(pass_clear_);
  }
  pass_toggle_->setIcon(
      QIcon(QPixmap::fromImage(HVXTheme::imageNamed(clear_now ? QStringLiteral("ic_passw_insecure")
                                                              : QStringLiteral("ic_passw_secure"))
                                   .value_or(QImage()))));
}
