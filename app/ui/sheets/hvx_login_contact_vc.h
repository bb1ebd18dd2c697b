#pragma once
// The login window's support contacts: a telephone text, an e-mail link and a web link, from
// the build's constants (empty in the delivered build). A popup shown below the contact button.

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

struct HVXSupportContacts {
  QString tel;
  QString mail;
  QString web;
  // The build's constants (CMake cache strings HV_SUPPORT_TEL, HV_SUPPORT_MAIL, HV_SUPPORT_WEB).
  static HVXSupportContacts build();
};

class HVXLoginContactVC : public QWidget {
 public:
  explicit HVXLoginContactVC(QWidget* parent = nullptr,
                             const HVXSupportContacts& contacts = HVXSupportContacts::build());

  // Pops the view up just below button, left edges aligned.
  void showBelow(QWidget* button);

  void onClickedBtnMail();
  void onClickedBtnWeb();

  QLabel* telText() const { return telText_; }
  QPushButton* mailButton() const { return mailButton_; }
  QPushButton* webButton() const { return webButton_; }

 private:
  // Fills the three controls.
  void viewDidLoad();

  HVXSupportContacts contacts_;
  QLabel* telText_;
  QPushButton* mailButton_;
  QPushButton* webButton_;
};
