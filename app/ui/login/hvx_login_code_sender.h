#pragma once
// The verification code's send button and the countdown that stands in its place until another
// code may be asked for: the combined and the single-factor panels each have one pair.

#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QString>

#include <cstdint>

#include "app/ui/login/hvx_login_text.h"

struct HVXCodeSender {
  QPushButton* send;
  QLabel* countdown;
};

// Both at the same place of parent ("sendCodeBtn", "countdownLabel"); the countdown hidden.
inline HVXCodeSender hvx_code_sender(QWidget* parent, const QRect& place) {
  auto* send = new QPushButton(hvx_login_text("TIP_SEND_VCODE", "发送验证码"), parent);
  send->setObjectName(QStringLiteral("sendCodeBtn"));
  send->setGeometry(place);
  send->setAutoDefault(false);
  send->setToolTip(hvx_login_text("TIP_SEND_VCODE", "发送验证码"));
  QLabel* countdown = hvx_plain_label(parent, "countdownLabel");
  countdown->setGeometry(place);
  countdown->setAlignment(Qt::AlignCenter);
  countdown->hide();
  return {send, countdown};
}

// The seconds left in place of the button while there are any; the button again after.
inline void hvx_code_sender_countdown(const HVXCodeSender& sender, int64_t seconds) {
  if (seconds > 0) {
    sender.countdown->setText(QString::number(seconds));
    sender.countdown->show();
    sender.send->hide();
  } else {
    sender.countdown->hide();
    sender.send->show();
  }
}
