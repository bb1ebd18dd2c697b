// The screen's QR codes on a real X server (the screenshot run): a code shown in a window is
// read off the whole screen and its text shown in an alert.
#include <qrencode.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_view_kit.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace {

using ScreenQRGui = hvtest::QtMainQueueTest;

// The code as black squares of `scale` pixels on white, with the four-module quiet zone.
QImage QRImage(const std::string& text, int scale) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return QImage();
  const int side = (code->width + 8) * scale;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (code->data[y * code->width + x] & 1) {
        p.fillRect((x + 4) * scale, (y + 4) * scale, scale, scale, Qt::black);
      }
    }
  }
  QRcode_free(code);
  return image;
}

TEST_F(ScreenQRGui, ShownCodeIsScannedOffTheScreenIntoAnAlert) {
  if (QGuiApplication::platformName() != "xcb") {
    GTEST_SKIP() << "needs a real X server: run under xvfb-run with QT_QPA_PLATFORM=xcb "
                    "(scripts/screenshots.sh); platform here: "
                 << QGuiApplication::platformName().toStdString();
  }
  const std::string payload = "hv-qr:login?t=4f2a91&u=ana";
  const QImage image = QRImage(payload, 6);
  ASSERT_FALSE(image.isNull());
  auto window = std::make_unique<QLabel>();
  window->setPixmap(QPixmap::fromImage(image));
  window->setWindowFlag(Qt::FramelessWindowHint);
  window->move(120, 80);
  window->show();
  // The code is on the screen once a grab of it reads back.
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(RunUntil(
      [&] { return !HVXViewKit::qrcodesInImage(screen->grabWindow(0).toImage()).empty(); }, 10000));

  hvtest::ScopedMarkerTable markers({"SCRQR_SUCC", "SCRQR_CAP_FAIL"});
  hvtest::ScopedRecordingPresenter recording;
  HVXViewKit::scanScreenQRCode();
  ASSERT_TRUE(RunUntil([&] { return recording.presenter->alertCount() > 0; }));
  std::lock_guard<std::mutex> lock(recording.presenter->mu);
  EXPECT_EQ(recording.presenter->alerts[0].request.message,
            hvtest::Marker("SCRQR_SUCC") + QString::fromStdString(payload) + "\n");
}

}  // namespace
