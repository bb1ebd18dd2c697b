#pragma once
// The preferences window: the saved automatic login (with a button that forgets it) and, while
// a session is online, its gateway, user, login time, tunnel address and traffic, refreshed
// every 10 s, with a button that opens the password sheet.

#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include "app/ui/prefs/hvx_prefs_session_view.h"
#include "platform/dispatch/hv_dispatch.h"

class HVXAuthRecord;

// Setting (HVSettings): the argv that opens the desktop's network settings, as a list; none:
// the first of nm-connection-editor and "gnome-control-center network" found on PATH.
inline constexpr const char* kHVXSettingNetworkSettingsCommand = "network_settings_command";

class HVXPreferencesVC : public QWidget {
 public:
  explicit HVXPreferencesVC(QWidget* parent = nullptr);

  // The saved record shown (the process's shared one unless set).
  void setRecord(std::shared_ptr<HVXAuthRecord> record) { record_ = std::move(record); }

  void viewWillAppear();
  void viewWillDisappear();
  // Builds the session text on the global pool and sets it here; offline, stops the timer.
  void handleTimer();
  void onClickedBtnDelAuth();
  void onClickedBtnPassw();
  void onClickedBtnLaunchNetworkPanel();

  // The argv that opens the network settings; empty when there is none.
  static QStringList networkSettingsCommand();
  // The login time in the language's pinned medium form.
  // The login time in the form of the given locale (the system's by default).
  static QString formatLoginTime(std::chrono::system_clock::time_point time,
                                 const QLocale& locale = QLocale());
  // The session text of a snapshot.
  static QString sessionText(const HVXPrefsSessionSnapshot& snapshot);

  QLabel* offlineLabel() const { return offlineLabel_; }
  QGroupBox* sessionBox() const { return sessionBox_; }
  QLabel* sessionInfoLabel() const { return sessionInfoLabel_; }
  QPushButton* netInfBtn() const { return netInfBtn_; }
  QPushButton* resetPassBtn() const { return resetPassBtn_; }
  QGroupBox* authDataBox() const { return authDataBox_; }
  QLabel* authDataLabel() const { return authDataLabel_; }
  QPushButton* clearAuthBtn() const { return clearAuthBtn_; }
  QTimer* timer() { return &timer_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::shared_ptr<HVXAuthRecord> record() const;

  std::shared_ptr<HVXAuthRecord> record_;
  QLabel* offlineLabel_;
  QGroupBox* sessionBox_;
  QLabel* sessionInfoLabel_;
  QPushButton* netInfBtn_;
  QPushButton* resetPassBtn_;
  QGroupBox* authDataBox_;
  QLabel* authDataLabel_;
  QPushButton* clearAuthBtn_;
  QTimer timer_;
  // The session text is built off the main thread; a window that goes waits for the build under
  // way, so none outlives it (or the process's end).
  HVOperationQueue refresh_{1};
};
