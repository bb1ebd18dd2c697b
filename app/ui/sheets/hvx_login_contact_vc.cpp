/*
 * Shows the build's support telephone, mail and web contacts in a popup below a button. build()
 * reads the three compile-time constants; the constructor lays out a selectable label and two flat
 * link buttons and fills them through viewDidLoad. The mail button opens a "mailto:" URL for the
 * address and the web button opens the web text as a URL.
 */
#include "app/ui/sheets/hvx_login_contact_vc.h"

#include <QVBoxLayout>

#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"

// QStringLiteral needs literals, so each macro must expand to a string literal.
HVXSupportContacts HVXSupportContacts::build() {
  return {QStringLiteral(HV_SUPPORT_TEL), QStringLiteral(HV_SUPPORT_MAIL),
          QStringLiteral(HV_SUPPORT_WEB)};
}

HVXLoginContactVC::HVXLoginContactVC(QWidget* parent, const HVXSupportContacts& contacts)
    : QWidget(parent, Qt::Popup), contacts_(contacts) {
  setObjectName(QStringLiteral("login_contact_vc"));
  auto* layout = new QVBoxLayout(this);
  telText_ = new QLabel(this);
  telText_->setObjectName(QStringLiteral("telText"));
  telText_->setTextFormat(Qt::PlainText);
  telText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  mailButton_ = new QPushButton(this);
  mailButton_->setObjectName(QStringLiteral("mailButton"));
  webButton_ = new QPushButton(this);
  webButton_->setObjectName(QStringLiteral("webButton"));
  for (QPushButton* b : {mailButton_, webButton_}) {
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
  }
  layout->addWidget(telText_);
  layout->addWidget(mailButton_);
  layout->addWidget(webButton_);
  connect(mailButton_, &QPushButton::clicked, this, [this] { onClickedBtnMail(); });
  connect(webButton_, &QPushButton::clicked, this, [this] { onClickedBtnWeb(); });
  viewDidLoad();
}

void HVXLoginContactVC::viewDidLoad() {
  telText_->setText(contacts_.tel);
  const QColor link = HVXTheme::colorForKey(QStringLiteral("color_link"));
  HVXViewKit::setButton(mailButton_, contacts_.mail, link, 0, false, false);
  HVXViewKit::setButton(webButton_, contacts_.web, link, 0, true, false);
}

void HVXLoginContactVC::showBelow(QWidget* button) {
  adjustSize();
  // A popup is top-level, so the button's bottom-left corner is mapped to screen coordinates; with
  // no button it opens wherever it last was.
  if (button != nullptr) move(button->mapToGlobal(QPoint(0, button->height())));
  show();
}

void HVXLoginContactVC::onClickedBtnMail() {
  HVXViewKit::openURL(QStringLiteral("mailto:") + contacts_.mail);
}

void HVXLoginContactVC::onClickedBtnWeb() {
  HVXViewKit::openURL(contacts_.web);
}
