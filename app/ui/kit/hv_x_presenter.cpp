#include "app/ui/kit/hv_x_presenter.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <mutex>
#include <utility>
#include <vector>

#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

std::mutex g_mu;
std::shared_ptr<HVXPresenter> g_presenter;  // guarded by g_mu

void OnMain(HVTask task) {
  if (HVDispatch::isMainThread()) {
    task();
  } else {
    HVDispatch::asyncMain(std::move(task));
  }
}

}  // namespace

std::shared_ptr<HVXPresenter> HVXPresenter::shared() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_presenter) g_presenter = std::make_shared<HVXQtPresenter>();
  return g_presenter;
}

void HVXPresenter::setShared(std::shared_ptr<HVXPresenter> presenter) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_presenter = std::move(presenter);
}

void HVXQtPresenter::alert(const HVXAlertRequest& request, Response done) {
  OnMain([request, done = std::move(done)] {
    // A box of no window of its own still opens over the one the user works in.
    QWidget* over = request.parent ? request.parent.data() : HVXViewKit::mainWindow();
    auto* box = new QMessageBox(over);
    box->setObjectName(QStringLiteral("hv_alert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Texts from gateways and files are shown as they are, never as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(request.message);
    box->setInformativeText(request.informative);
    std::vector<QAbstractButton*> buttons;
    if (request.buttons.isEmpty()) {
      buttons.push_back(box->addButton(QMessageBox::Ok));
    } else {
      for (int i = 0; i < request.buttons.size(); ++i) {
        buttons.push_back(box->addButton(request.buttons[i], i == 0 ? QMessageBox::AcceptRole
                                                                    : QMessageBox::RejectRole));
      }
    }
    // Return takes the first button, Esc the second (or the only one).
    box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    box->setEscapeButton(buttons.size() > 1 ? buttons[1] : buttons.front());
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done] {
      int response = kHVXAlertFirstButton;
      for (size_t i = 0; i < buttons.size(); ++i) {
        if (box->clickedButton() == buttons[i]) response = kHVXAlertFirstButton + int(i);
      }
      if (buttons.size() > 1 && box->clickedButton() == nullptr) response = kHVXAlertSecondButton;
      if (done) done(response);
    });
    // An application box blocks every window, a window's box that window alone; neither waits
    // here, so a caller on the main queue goes on.
    box->setWindowModality(request.parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->show();
  });
}

void HVXQtPresenter::toast(QPointer<QWidget> window, const QString& text, bool alert) {
  OnMain([window, text, alert] {
    HVXEmbedHUD::toastInWindow(window.data(), text, alert);
  });
}
