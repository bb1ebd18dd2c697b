#pragma once
// Alerts and toasts all go through one presenter, which callers may use from any thread: the
// Qt presenter hops to the GUI thread; tests install a recording one.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

// The responses of an alert's buttons: the first 1000, the second 1001, and so on.
constexpr int kHVXAlertFirstButton = 1000;
constexpr int kHVXAlertSecondButton = 1001;

struct HVXAlertRequest {
  QString message;
  QString informative;
  // Button titles in order; empty: the one default button.
  QStringList buttons;
  // The window the box belongs to (window-modal there), or none for an application-modal box,
  // which opens over the application's main window.
  QPointer<QWidget> parent;
};

class HVXPresenter {
 public:
  using Response = std::function<void(int response)>;
  virtual ~HVXPresenter() = default;

  // Shows the modal alert without waiting for it (nothing else of the application takes input
  // meanwhile); done (if any) gets the response on the GUI thread.
  virtual void alert(const HVXAlertRequest& request, Response done) = 0;
  // A toast anchored to window (none: centred on the screen); a red border when alert.
  virtual void toast(QPointer<QWidget> window, const QString& text, bool alert) = 0;

  // The presenter in use; the Qt one unless set.
  static std::shared_ptr<HVXPresenter> shared();
  // Installs presenter (none: the Qt one again).
  static void setShared(std::shared_ptr<HVXPresenter> presenter);
};

// Message boxes shown with a callback, centred on their window, and the overlay's toasts.
class HVXQtPresenter : public HVXPresenter {
 public:
  void alert(const HVXAlertRequest& request, Response done) override;
  void toast(QPointer<QWidget> window, const QString& text, bool alert) override;
};
