/*
 * Runs the login window: a connect page and a tabbed auth area sit side by side in one clipping
 * container and slide between stage 0 and stage 1, under an address label and above a submit
 * button and small back, QR-code and contact buttons. The model's delegate events come through a
 * Forwarder holding the window weakly, and each maps to a relayout, a slide, the busy sheet, an
 * alert, or the password or unlock sheet. Submit goes to the connect page at stage 0 and to the
 * box otherwise. A notification observer, added on show and removed on hide, refreshes the panels
 * on the main queue. Windows of other parts are opened only through HVXLoginHooks.
 */
#include "app/ui/login/hvx_login_main_vc.h"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QParallelAnimationGroup>
#include <QShortcut>

#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/kit/hv_x_presenter.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/login/hvx_login_auth_combine_vc.h"
#include "app/ui/login/hvx_login_auth_partial_vc.h"
#include "app/ui/login/hvx_login_connect_vc.h"
#include "app/ui/login/hvx_login_hooks.h"
#include "app/ui/login/hvx_login_text.h"
#include "client/kits/hv_notification_center.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// Top of the stage container; the submit button sits 20 pixels below its bottom.
constexpr int kStageTop = 70;
const QString kSubmitStyle = QStringLiteral(
    " QPushButton { background: #3478f6; border: none; border-radius: 4px; }"
    " QPushButton:disabled { background: #9dbcf0; }");
constexpr int kStageHeight = HVXLoginAuthPartialVC::kHeight;
// Error codes compared against by the password and unlock handlers; kPassInitFirst also marks the
// password sheet as an initialization.
constexpr int64_t kPassInitFirst = 0x0200041A;
constexpr int64_t kPassResetFirst = 0x0200041C;
constexpr int64_t kPassExpired = 0x0200041E;
constexpr int64_t kPassExpiresSoon = 0x02000429;
constexpr int64_t kAccountLocked = 0x0200041F;

// Flat, never auto-default and never focused, so clicking these leaves keyboard focus in the
// fields.
QPushButton* SmallButton(QWidget* parent, const char* name) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setFlat(true);
  b->setAutoDefault(false);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

// Width that fits the title, plus the icon and a 4-pixel gap when there is an icon, plus 8 of
// padding: text 60 wide with a 16-wide icon gives 60 + 20 + 8 = 88.
int TitleCellWidth(const QPushButton* b) {
  const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
  return b->fontMetrics().horizontalAdvance(b->text()) + icon + 8;
}

// True while Alt is held; submit then reveals the core log instead of submitting.
bool OptionHeld() {
  return QGuiApplication::keyboardModifiers() & Qt::AltModifier;
}

}  // namespace

// The model's delegate: holds the window weakly, so the model never keeps a window alive.
class HVXLoginMainVC::Forwarder : public HVXAuthModelDelegate {
 public:
  explicit Forwarder(HVXLoginMainVC* w) : w_(w) {}
  void onAuthModelBusy(HVXAuthModel&, bool busy, const std::optional<std::string>& reason,
                       const std::optional<std::string>& message) override {
    if (w_) w_->onAuthModelBusy(busy, reason, message);
  }
  void onAuthModelUpdateBusyMessage(HVXAuthModel&, const std::string& message) override {
    if (w_) w_->onAuthModelUpdateBusyMessage(message);
  }
  void onAuthModelChangeToStage(HVXAuthModel&, int64_t stage) override {
    if (w_) w_->onAuthModelChangeToStage(stage);
  }
  void onAuthModelChangeToFactor(HVXAuthModel&, uint64_t factor) override {
    if (w_) w_->onAuthModelChangeToFactor(factor);
  }
  void onAuthModelQrcode(HVXAuthModel&, const std::optional<std::string>& qr,
                         uint64_t status) override {
    if (w_) w_->onAuthModelQrcode(qr, status);
  }
  void onAuthModelCodeCountdown(HVXAuthModel&, int64_t seconds) override {
    if (w_) w_->onAuthModelCodeCountdown(seconds);
  }
  void onAuthModelAccomplished(HVXAuthModel&, bool accomplished) override {
    if (w_) w_->onAuthModelAccomplished(accomplished);
  }
  void onAuthModelOccurErrMsg(HVXAuthModel&, const std::string& text, int64_t code) override {
    if (w_) w_->onAuthModelOccurErrMsg(text, code);
  }
  void onAuthModelInformativeText(HVXAuthModel&, const std::string& text) override {
    if (w_) w_->onAuthModelInformativeText(text);
  }
  void onAuthModelPasswordTrack(HVXAuthModel&, std::shared_ptr<HVXAuthTrackItem> item, int64_t code,
                                Completion completion) override {
    if (w_) w_->onAuthModelPasswordTrack(std::move(item), code, std::move(completion));
  }
  // Answers true for every window, so the model may route account-unlock tracks to this delegate.
  bool respondsToAccountUnlookTrack() const override { return true; }
  void onAuthModelAccountUnlookTrack(HVXAuthModel&, std::shared_ptr<HVXAuthTrackItem> item,
                                     int64_t code, const std::string& text,
                                     Completion completion) override {
    if (w_) w_->onAuthModelAccountUnlookTrack(std::move(item), code, text, std::move(completion));
  }

 private:
  // The QPointer turns null when the window is destroyed, so every forward after that is dropped.
  QPointer<HVXLoginMainVC> w_;
};

// The QR toggle shows only at stage 1 on factor 1 or 18, with sub_qrcode 1 and sub_type not 18:
// stage 1, factor 1, sub_qrcode 1, sub_type 5 shows it with the scan title; factor 18 titles it as
// the way back to password. Back shows whenever the model can go back and carries a title at the
// chain head or when a combined list exists.
HVXBottomButtons hvx_bottom_buttons(int64_t stage, uint64_t factor, const HVAuthServerInfo& server,
                                    bool can_back, bool at_chain_head, bool combined) {
  HVXBottomButtons out;
  out.qrShown = stage == 1 && server.sub_type != 18 && (factor == 1 || factor == 18) &&
                server.sub_qrcode == 1;
  out.qrToPassword = factor == 18;
  out.backShown = can_back;
  out.backTitled = at_chain_head || combined;
  return out;
}

HVXLoginMainVC::HVXLoginMainVC(std::shared_ptr<HVXLoginModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("window_login_main"));
  setFixedSize(kWidth, kHeight);
  banner_ = new QLabel(this);
  banner_->setObjectName(QStringLiteral("bannerImage"));
  banner_->setGeometry(0, 0, kWidth, 40);
  banner_->setAlignment(Qt::AlignCenter);
  banner_->setText(HVXTheme::appTitle());
  addr_label_ = hvx_plain_label(this, "addrLabel");
  addr_label_->setGeometry(20, 44, kWidth - 40, 22);
  addr_label_->setAlignment(Qt::AlignCenter);
  tips_ = hvx_plain_label(this, "dravelmoTipsLabel");
  tips_->setGeometry(20, kHeight - 24, kWidth - 40, 20);

  // Both stages are children of one clipping container and slide inside it.
  stage_container_ = new QWidget(this);
  stage_container_->setObjectName(QStringLiteral("stageContainer"));
  stage_container_->setGeometry(0, kStageTop, kWidth, kStageHeight);
  connect_view_ = new QWidget(stage_container_);
  connect_view_->setObjectName(QStringLiteral("connectView"));
  connect_view_->setGeometry(0, 0, kWidth, kStageHeight);
  auth_tab_ = new QStackedWidget(stage_container_);
  auth_tab_->setObjectName(QStringLiteral("authTabView"));
  // The auth tab starts one width to the right, outside the container's bounds, so only the
  // connect page is seen at stage 0.
  auth_tab_->setGeometry(kWidth, 0, kWidth, kStageHeight);

  submit_ = new QPushButton(this);
  submit_->setObjectName(QStringLiteral("submitButton"));
  submit_->setGeometry(40, kStageTop + kStageHeight + 20, kWidth - 80, 36);
  submit_->setAutoDefault(false);
  submit_->setDefault(true);
  submit_->setStyleSheet(kSubmitStyle);
  back_ = SmallButton(this, "backButton");
  back_->setGeometry(8, kHeight - 56, 80, 24);
  qrcode_ = SmallButton(this, "qrcodeButton");
  qrcode_->setGeometry(kWidth - 88, kHeight - 56, 80, 24);
  qrcode_->setIconSize(QSize(16, 16));
  contact_ = SmallButton(this, "contactButton");
  contact_->setGeometry(kWidth / 2 - 20, kHeight - 56, 40, 24);

  // Loading: the model, then the box, then the panels wired in that order.
  forwarder_ = std::make_shared<Forwarder>(this);
  // The model gets the forwarder, which the window owns through forwarder_; the destructor clears
  // the delegate again.
  if (model_ != nullptr) model_->setDelegate(forwarder_);
  box_.setAuthModel(model_);
  connect_vc_ = new HVXLoginConnectVC(connect_view_);
  connect_vc_->setModel(model_);
  partial_vc_ = new HVXLoginAuthPartialVC();
  // addWidget reparents each auth panel into the stacked widget, so the window's widget tree owns
  // them.
  auth_tab_->addWidget(partial_vc_);
  box_.setPartialVC(partial_vc_);
  partial_vc_->setModel(model_);
  // The combined panel sits in tab 1; the window leaves it unregistered with the box.
  combine_vc_ = new HVXLoginAuthCombineVC();
  auth_tab_->addWidget(combine_vc_);
  combine_vc_->setModel(model_);
  // Stays hidden until a stage switch settles at stage 1.
  auth_tab_->hide();

  // Return submits and Ctrl+[ goes back, only while those buttons can be pressed.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* sc = new QShortcut(QKeySequence(key), this);
    connect(sc, &QShortcut::activated, this, [this] {
      if (submit_->isVisible() && submit_->isEnabled()) submit_->click();
    });
    // Kept so updateReturnKeys can disable them while the unlock sheet is up.
    return_keys_.push_back(sc);
  }
  auto* back_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), this);
  connect(back_key, &QShortcut::activated, this, [this] {
    if (back_->isVisible() && back_->isEnabled()) back_->click();
  });
  contact_->hide();
  contact_->setEnabled(false);
  tips_->hide();

  // Chains tab order across both pages; Qt skips hidden widgets in the chain, so the page not
  // shown is passed over.
  setTabOrder(connect_vc_->hostText(), connect_vc_->portText());
  setTabOrder(connect_vc_->portText(), connect_vc_->autoLoginCKBox());
  setTabOrder(connect_vc_->autoLoginCKBox(), connect_vc_->historyBtn());
  setTabOrder(connect_vc_->historyBtn(), submit_);
  setTabOrder(submit_, partial_vc_->usernameText());
  setTabOrder(partial_vc_->usernameText(), partial_vc_->passObcureText());
  setTabOrder(partial_vc_->passObcureText(), partial_vc_->passClearText());
  setTabOrder(partial_vc_->passClearText(), partial_vc_->verifyCodeText());
  setTabOrder(partial_vc_->verifyCodeText(), partial_vc_->sendCodeBtn());

  connect(submit_, &QPushButton::clicked, this, [this] { onClickedBtnSubmit(); });
  connect(back_, &QPushButton::clicked, this, [this] { onClickedBtnBack(); });
  connect(qrcode_, &QPushButton::clicked, this, [this] { onClickedBtnQRCode(); });
  connect(contact_, &QPushButton::clicked, this, [this] { onClickedBtnContact(); });
}

// Unsubscribes and detaches the forwarder so the model sends nothing more; the Forwarder's
// QPointer covers any call already underway.
HVXLoginMainVC::~HVXLoginMainVC() {
  if (observer_ != 0) HVNotificationCenter::defaultCenter().removeObserver(observer_);
  if (model_ != nullptr) model_->setDelegate(nullptr);
}

// Registers a factory under the window's storyboard name; the model provider runs at each
// creation, and an empty provider makes a window with no model.
void HVXLoginMainVC::registerWindow(std::function<std::shared_ptr<HVXLoginModel>()> model) {
  HVXStoryboard::registerController(QStringLiteral("window_login_main"),
                                    [model](QWidget* parent) -> QWidget* {
                                      return new HVXLoginMainVC(model ? model() : nullptr, parent);
                                    });
}

// ---- appearing ----

void HVXLoginMainVC::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shows coming from the window system rather than from the app skip the setup below.
  if (event->spontaneous()) return;
  // At most one observer at a time: hideEvent removes it, so a hidden window receives no refresh.
  if (observer_ == 0) {
    QPointer<HVXLoginMainVC> self(this);
    observer_ = HVNotificationCenter::defaultCenter().addObserver(
        kNotiUpdateSubviews, [self](const HVNotification& note) {
          const HVJSON object = note.object;
          // The handler hops to the main queue and re-checks the window there, so a window
          // destroyed in between is skipped.
          HVDispatch::asyncMain([self, object] {
            if (self) self->handleNotification(object);
          });
        });
  }
  relayoutControls();
  submit_->show();
  // Auto-login is tried only on the first appearance with a model and no VPN-service login, 200 ms
  // later and only if the model still exists; any other appearance snaps the stages into place
  // without animation.
  if (first_appear_ && model_ != nullptr && !model_->isPerformVpnServiceLogin()) {
    if (model_->isRemeberAutoLogin()) {
      std::weak_ptr<HVXLoginModel> weak = model_;
      HVDispatch::main()->postAfter(std::chrono::milliseconds(200), [weak] {
        if (auto m = weak.lock()) m->startAutoLogin();
      });
    }
  } else {
    switchStageAnimation(false);
  }
  first_appear_ = false;
}

void HVXLoginMainVC::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous()) return;
  // Reset to 0 so the next non-spontaneous show subscribes again.
  if (observer_ != 0) HVNotificationCenter::defaultCenter().removeObserver(observer_);
  observer_ = 0;
}

void HVXLoginMainVC::closeEvent(QCloseEvent* event) {
  // The next opening starts at the server-address stage.
  if (model_ != nullptr) model_->cleanup();
  QWidget::closeEvent(event);
}

// Only the top changes: 420 for a popup dialog, 518 for any other sheet; x, width and height stay
// as proposed.
QRect HVXLoginMainVC::positionSheet(const QWidget* sheet, const QRect& proposed) {
  QRect r = proposed;
  r.moveTop(dynamic_cast<const HVXPopupDialog*>(sheet) != nullptr ? 420 : 518);
  return r;
}

// ---- layout ----

void HVXLoginMainVC::relayoutControls() {
  // Stage 0 clears title and address and refreshes the connect page; stage 1 shows the formatted
  // host and port as both label and window title; any other stage hides both pages. model_ is
  // dereferenced only at stage 1, which a null model never reports since stage then defaults to 0.
  const int64_t stage = model_ != nullptr ? model_->stage() : 0;
  HVXViewKit::setButton(
      submit_, stage == 0 ? hvx_login_text("CONNECT", "连接") : hvx_login_text("LOGIN", "登录"),
      Qt::white, 14.0, false);
  // The title is white: the button keeps its filled background under the kit's style.
  submit_->setStyleSheet(submit_->styleSheet() + kSubmitStyle);
  if (stage == 0) {
    setWindowTitle(QString());
    addr_label_->setText(QString());
    connect_vc_->onLoginPanelUpdateViews();
  } else if (stage == 1) {
    const QString address = HVXViewKit::formatVPNHost(QString::fromStdString(model_->vpn_host()),
                                                      static_cast<long>(model_->vpn_port()));
    addr_label_->setText(address);
    setWindowTitle(address);
    box_.onLoginPanelUpdateViews();
  } else {
    connect_view_->hide();
    auth_tab_->hide();
  }
  relayoutBottomButtons();
  tips_->hide();
}

void HVXLoginMainVC::relayoutBottomButtons() {
  if (model_ == nullptr) return;
  // A null server is replaced by a default HVAuthServerInfo so hvx_bottom_buttons always has one
  // to test.
  const auto server = model_->current();
  const HVXBottomButtons b = hvx_bottom_buttons(
      model_->stage(), model_->factor(), server != nullptr ? *server : HVAuthServerInfo(),
      model_->canBack(), model_->isAtChainHead(), !model_->combineAuthList().empty());
  const QColor link = HVXTheme::colorForKey(QStringLiteral("color_link"));
  qrcode_->setVisible(b.qrShown);
  if (b.qrShown) {
    const QString title = b.qrToPassword ? hvx_login_text("TITLE_AUTH_PASS", "密码登录")
                                         : hvx_login_text_app("TITLE_QRCODE_SCAN", "%@扫码登录");
    qrcode_->setToolTip(b.qrToPassword
                            ? hvx_login_text("INFO_AUTH_PASS", "使用用户名和密码登录")
                            : hvx_login_text_app("INFO_QRCODE_SCAN", "请使用%@扫码登录"));
    qrcode_->setIcon(QIcon(
        QPixmap::fromImage(HVXTheme::imageNamed(b.qrToPassword ? QStringLiteral("ic_btn_userpass")
                                                               : QStringLiteral("ic_btn_qrcode"))
                               .value_or(QImage()))));
    HVXViewKit::setButton(qrcode_, title, link, 0, false);
    // Sized to its title and right-aligned 8 pixels from the edge: a cell of 100 gives width 104
    // at x = kWidth - 112.
    const int w = TitleCellWidth(qrcode_) + 4;
    qrcode_->setGeometry(kWidth - w - 8, qrcode_->y(), w, qrcode_->height());
  }
  back_->setVisible(b.backShown);
  if (b.backShown) {
    HVXViewKit::setButton(back_,
                          b.backTitled ? hvx_login_text("TITLE_BACK_ADDR", "修改地址") : QString(),
                          link, 0, false);
    // Left-aligned at x 8 and sized to its title; with no title only the padding and any icon
    // remain.
    back_->setGeometry(8, back_->y(), TitleCellWidth(back_) + 4, back_->height());
  }
}

void HVXLoginMainVC::submitHiddenForFactor18() {
  // Hidden at stage 1 on factor 18, shown in every other case, including with no model.
  submit_->setHidden(model_ != nullptr && model_->stage() == 1 && model_->factor() == 18);
}

// Both views first jump to their end positions, which is final when not animated. Stage 1 puts the
// connect page at -w and the auth tab at 0; any other stage puts them at 0 and w. Visibility is
// settled only in complete, at once or when the slide finishes.
void HVXLoginMainVC::switchStageAnimation(bool animated) {
  const int64_t stage = model_ != nullptr ? model_->stage() : 0;
  const int y = connect_view_->y();
  const int w = stage_container_->width();
  const QPoint connect_to(stage == 1 ? -w : 0, y);
  const QPoint auth_to(stage == 1 ? 0 : w, y);
  connect_view_->move(connect_to);
  auth_tab_->move(auth_to);
  QPointer<HVXLoginMainVC> self(this);
  // The QPointer capture makes a slide finishing after the window is gone do nothing.
  auto complete = [self, stage] {
    if (!self) return;
    self->connect_view_->setVisible(stage != 1);
    self->auth_tab_->setVisible(stage == 1);
    self->submitHiddenForFactor18();
  };
  if (!animated) {
    complete();
    return;
  }
  // A running slide is stopped, which deletes it under DeleteWhenStopped without emitting
  // finished, so only the newest slide runs its complete.
  if (slide_ != nullptr) slide_->stop();
  // Both views stay visible for the slide; complete hides the one that left.
  connect_view_->show();
  auth_tab_->show();
  QEasingCurve ease(QEasingCurve::BezierSpline);
  ease.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
  auto* group = new QParallelAnimationGroup(this);
  auto slide = [&](QWidget* view, int from_x, const QPoint& to) {
    auto* a = new QPropertyAnimation(view, "pos", group);
    a->setDuration(kSlideMs);
    a->setEasingCurve(ease);
    a->setStartValue(QPoint(from_x, y));
    a->setEndValue(to);
    group->addAnimation(a);
  };
  // Going to stage 1 slides the connect page from 0 to -w and the auth tab from w to 0; going back
  // runs the connect page from -w to 0 and the auth tab from 0 to w.
  slide(connect_view_, stage == 1 ? 0 : -w, connect_to);
  slide(auth_tab_, stage == 1 ? w : 0, auth_to);
  connect(group, &QAbstractAnimation::finished, this, complete);
  slide_ = group;
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void HVXLoginMainVC::updateAuthenSubViews() {
  // The refresh comes back through the observer set in showEvent, so nothing is refreshed while
  // the window is hidden, and it runs later on the main queue.
  HVXViewKit::notifyName(kNotiUpdateSubviews, HVJSON(kNotiUpdateSubviews));
}

void HVXLoginMainVC::handleNotification(const HVJSON& object) {
  // Any payload other than the string kNotiUpdateSubviews is ignored.
  if (!object.is_string() || object.get_ref<const std::string&>() != kNotiUpdateSubviews) return;
  const int64_t stage = model_ != nullptr ? model_->stage() : 0;
  if (stage == 0) {
    connect_vc_->onLoginPanelUpdateViews();
    submit_->show();
  } else if (stage == 1) {
    box_.onLoginPanelUpdateViews();
    submitHiddenForFactor18();
  }
}

// ---- the model's events ----

void HVXLoginMainVC::onAuthModelBusy(bool busy, const std::optional<std::string>& reason,
                                     const std::optional<std::string>& message) {
  // Buttons and panels follow busy even for a VPN-service login; only the waiting sheet is skipped
  // then.
  submit_->setEnabled(!busy);
  back_->setEnabled(!busy);
  connect_vc_->onLoginPanelBusy(busy);
  box_.onLoginPanelBusy(busy);
  if (model_ != nullptr && model_->isPerformVpnServiceLogin()) return;
  if (busy) {
    if (busy_sheet_ == nullptr) {
      QPointer<HVXLoginMainVC> self(this);
      // The abort callback cancels the request, clears busy_sheet_ and re-runs this method with
      // busy false to re-enable the controls; because busy_sheet_ is already null, that re-run
      // does not end the aborting sheet again. Any code other than kHVXSheetAbort is ignored here.
      busy_sheet_ = HVXWaitingSheetVC::sheetForWindow(
          this, reason.value_or("") == "get_portal", [self](int code) {
            if (!self || code != kHVXSheetAbort) return;
            if (self->model_ != nullptr) self->model_->abortRequest();
            self->busy_sheet_ = nullptr;
            self->onAuthModelBusy(false, std::nullopt, std::nullopt);
          });
      if (busy_sheet_ != nullptr) {
        const QRect r = positionSheet(busy_sheet_, busy_sheet_->geometry());
        // The window's y counts from its bottom; the sheet's top lands that far up.
        busy_sheet_->move(mapToGlobal(QPoint((width() - r.width()) / 2, height() - r.y())));
      }
    }
    // A sheet that was already up keeps its place and only changes its message.
    if (busy_sheet_ != nullptr) {
      busy_sheet_->updateMessage(QString::fromStdString(message.value_or("")), QString());
    }
  } else if (busy_sheet_ != nullptr) {
    // busy_sheet_ is cleared before endSheet, so the next busy period makes a new sheet; the local
    // QPointer keeps the call on the sheet being ended.
    QPointer<HVXWaitingSheetVC> sheet = busy_sheet_;
    busy_sheet_ = nullptr;
    sheet->endSheet(1);
  }
}

void HVXLoginMainVC::onAuthModelUpdateBusyMessage(const std::string& message) {
  if (busy_sheet_ != nullptr) {
    busy_sheet_->updateMessage(QString::fromStdString(message), QString());
  }
}

void HVXLoginMainVC::onAuthModelChangeToStage(int64_t stage) {
  relayoutControls();
  if (stage == 1 && model_ != nullptr) {
    // Tab 1 holds the combined panel and is chosen whenever the model has a combined auth list,
    // before the slide starts.
    auth_tab_->setCurrentIndex(model_->combineAuthList().empty() ? 0 : 1);
    box_.onLoginPanelReload();
    submitHiddenForFactor18();
  }
  switchStageAnimation(true);
}

// The factor argument is unused; the model's current factor is read by each step.
void HVXLoginMainVC::onAuthModelChangeToFactor(uint64_t) {
  updateAuthenSubViews();
  submitHiddenForFactor18();
  relayoutBottomButtons();
}

void HVXLoginMainVC::onAuthModelQrcode(const std::optional<std::string>& qr, uint64_t status) {
  box_.setQRCode(qr, status);
}

void HVXLoginMainVC::onAuthModelCodeCountdown(int64_t seconds) {
  box_.setVerifyCodeCountdown(seconds);
}

void HVXLoginMainVC::onAuthModelAccomplished(bool accomplished) {
  // The result notification goes out with errcode 0 on every call, including when not
  // accomplished. On success the QR code is cleared, a system notification is delivered if the app
  // is not frontmost, and closing runs the model cleanup in closeEvent.
  HVXViewKit::notifyName("vpnservice_login_request_result_notify", HVJSON{{"errcode", 0}});
  if (!accomplished) return;
  box_.setQRCode(std::string(), 0);
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) {
    HVXViewKit::deliverNotificationText(hvx_login_text("MSG_LOGIN_SUCC", "登录网关成功"));
  }
  close();
}

void HVXLoginMainVC::onAuthModelOccurErrMsg(const std::string& text, int64_t errcode) {
  HVXViewKit::notifyName("vpnservice_login_request_result_notify", HVJSON{{"errcode", errcode}});
  // An empty text becomes one blank so the alert still has a message.
  const QString message = text.empty() ? QStringLiteral(" ") : QString::fromStdString(text);
  // Only codes with every bit of 0x0F000000 set get the two-button alert, whose first button opens
  // the tools window at tab 0; 0x0F000001 takes that path, anything with one of those bits clear
  // gets a plain alert. If the window is gone when the posted block runs, the alert's parent is
  // null.
  if ((errcode & 0x0F000000) != 0x0F000000) {
    HVXViewKit::alertMessage(message, QString());
    return;
  }
  QPointer<HVXLoginMainVC> self(this);
  HVDispatch::asyncMain([self, message] {
    HVXAlertRequest request;
    request.message = message;
    request.informative = QStringLiteral(" ");
    request.buttons << hvx_login_text("MNU_NET_INFO", "网络探测")
                    << hvx_login_text("CLOSE", "关闭");
    request.parent = self.data();
    HVXPresenter::shared()->alert(request, [](int response) {
      if (response != kHVXAlertFirstButton) return;
      if (HVXLoginHooks::shared().showToolsTab) HVXLoginHooks::shared().showToolsTab(0);
    });
  });
}

void HVXLoginMainVC::onAuthModelInformativeText(const std::string& text) {
  HVXEmbedHUD::toastInWindow(this, QString::fromStdString(text));
}

void HVXLoginMainVC::onAuthModelPasswordTrack(std::shared_ptr<HVXAuthTrackItem> item,
                                              int64_t errcode, std::function<void()> completion) {
  // The defaults, port "0" and an empty policy, stay when there is no model.
  HVXPasswordSheetOptions options;
  options.vpn_port = "0";
  options.policy = HVPasswordPolicy();
  if (model_ != nullptr) {
    options.vpn_host = model_->vpn_host();
    options.vpn_port = std::to_string(model_->vpn_port());
    options.policy = model_->passPolicy();
  }
  // auth_tracks is set even when empty; a present item is marked canResetPass before it goes in.
  options.auth_tracks.emplace();
  if (item != nullptr) {
    item->canResetPass = true;
    options.auth_tracks->push_back(item);
  }
  options.initialization = errcode == kPassInitFirst ? "YES" : "NO";
  options.succeeded_close = "YES";
  QPointer<HVXLoginMainVC> self(this);
  // Shown 100 ms later and only if the window still exists; any code outside the four cases shows
  // nothing and never calls completion.
  HVDispatch::main()->postAfter(
      std::chrono::milliseconds(100), [self, options, errcode, completion] {
        if (!self) return;
        HVXAlertRequest request;
        switch (errcode) {
          case kPassInitFirst:
            request.message = hvx_login_text("PASSW_INIT_FIRST", "首次登陆需要初始化密码");
            break;
          case kPassResetFirst:
            request.message = hvx_login_text("PASSW_RESET_FIRST", "用户首次登陆需要重置密码");
            break;
          case kPassExpired:
            request.message = hvx_login_text("PASSW_RESET_EXPIRE", "用户密码已经过期");
            break;
          case kPassExpiresSoon:
            request.message = hvx_login_text("PASSW_INFO_EXPIRE", "密码即将过期");
            request.informative = hvx_login_text("PASSW_QUEST_RESET", "是否立即修改？");
            break;
          default:
            return;
        }
        request.buttons << hvx_login_text("PASSW_RESET_NOW", "立即修改");
        // Only the expires-soon alert gets a second button. completion runs when
        // kHVXAlertSecondButton is answered in the alert, and after the sheet returns that code
        // only in the expires-soon case; every other answer leaves it uncalled.
        if (errcode == kPassExpiresSoon) request.buttons << hvx_login_text("UP_LATER", "以后再说");
        request.parent = self.data();
        HVXPresenter::shared()->alert(request, [self, options, errcode, completion](int response) {
          if (response == kHVXAlertSecondButton) {
            if (completion) completion();
            return;
          }
          if (response != kHVXAlertFirstButton || !self) return;
          auto& sheet = HVXLoginHooks::shared().passwordSheet;
          if (!sheet) return;
          sheet(self.data(), options, [errcode, completion](int code) {
            if (code == kHVXAlertSecondButton && errcode == kPassExpiresSoon && completion) {
              completion();
            }
          });
        });
      });
}

void HVXLoginMainVC::onAuthModelAccountUnlookTrack(std::shared_ptr<HVXAuthTrackItem> item,
                                                   int64_t errcode, const std::string& errmsg,
                                                   std::function<void()>) {
  QPointer<HVXLoginMainVC> self(this);
  // The completion argument is unused. The unlock sheet opens after the alert only when the low 28
  // bits of the code equal kAccountLocked, so flags in the top four bits do not matter.
  HVXViewKit::alertMessage(QString::fromStdString(errmsg), QString(), [self, item, errcode] {
    if (self && (errcode & 0x0FFFFFFF) == kAccountLocked) self->showAccountUnlookVCWithTrack(item);
  });
}

// Null panels are skipped.
void HVXLoginMainVC::setPanelsHidden(bool hidden) {
  for (QWidget* w : {static_cast<QWidget*>(connect_vc_), static_cast<QWidget*>(partial_vc_),
                     static_cast<QWidget*>(combine_vc_)}) {
    if (w != nullptr) w->setHidden(hidden);
  }
}

void HVXLoginMainVC::updateReturnKeys() {
  // Return and Enter are off while an unlock sheet is up, so they cannot submit behind it.
  for (QShortcut* key : return_keys_) key->setEnabled(unlock_vc_ == nullptr);
}

void HVXLoginMainVC::showAccountUnlookVCWithTrack(std::shared_ptr<HVXAuthTrackItem> track) {
  setPanelsHidden(true);
  // One unlock sheet at a time: unlock_vc_ stays set until the sheet's closed callback clears it
  // and restores the panels and the Return keys.
  if (unlock_vc_ != nullptr) return;
  auto& make = HVXLoginHooks::shared().unlockSheet;
  if (!make) return;
  QPointer<HVXLoginMainVC> self(this);
  HVXAccountUnlookVC* sheet = make(track, model_, [self] {
    if (!self) return;
    self->setPanelsHidden(false);
    self->unlock_vc_ = nullptr;
    self->updateReturnKeys();
  });
  if (sheet == nullptr) return;
  unlock_vc_ = sheet;
  updateReturnKeys();
  QPointer<QWidget> view(sheet);
  // Presentation waits 100 ms and is dropped if the window or the sheet is gone by then.
  HVDispatch::main()->postAfter(std::chrono::milliseconds(100), [self, view] {
    if (self && view) HVXCustomAnimator::animatePresentation(view, self);
  });
}

// ---- actions ----

void HVXLoginMainVC::onClickedBtnSubmit() {
  if (model_ == nullptr) return;
  // The VPN-service flags are cleared before anything else, so even the Alt path leaves them
  // cleared.
  model_->setIsPerformVpnServiceLogin(false);
  model_->setVpnserviceLoginParams(std::nullopt);
  if (OptionHeld()) {
    if (HVXLoginHooks::shared().revealCoreLog) HVXLoginHooks::shared().revealCoreLog();
    return;
  }
  // Stage 0 goes to the connect page; any other stage goes to the box.
  if (model_->stage() == 0) {
    connect_vc_->onLoginPanelSubmit();
  } else {
    box_.onLoginPanelSubmit();
  }
}

void HVXLoginMainVC::onClickedBtnBack() {
  // An open unlock sheet is dismissed before the model steps back.
  if (unlock_vc_ != nullptr) unlock_vc_->dimiss();
  if (model_ != nullptr) model_->goBack();
}

void HVXLoginMainVC::onClickedBtnQRCode() {
  if (model_ == nullptr) return;
  const auto server = model_->current();
  // Switches only when the current server offers QR login; a null server does nothing.
  if (server != nullptr && server->sub_qrcode == 1) model_->qrcodeSwitchFactor();
}
