/*
 * Drives the UI kit's dialogs and small widgets on the GUI thread's queue. It covers alerts from
 * HVXViewKit and HVXPresenter with their buttons, modality and centring, and the choice of main
 * window. It also covers placing a window on its parent within the screen, toasts, the reusable
 * waiting sheet, the storyboard factory, the drop target, the centred text cell, the hover view,
 * fixed-size dialogs, the fade animator and the path copy. Most tests open real windows and wait
 * on conditions through the fixture's RunUntil and RunFor, so results follow the event loop and,
 * on an X server, the window manager's replies. PlacedWindow and CentredOn are the shared pieces
 * of the centring checks.
 */
#include <QApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QGraphicsOpacityEffect>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_dialogs.h"
#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/kit/hv_x_presenter.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/kit/hv_x_views.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace {

using DialogsGui = hvtest::QtMainQueueTest;

// Return triggers the first button, which runs the block. Esc picks the second button, so the
// count stays at 1 after the second alert.
TEST_F(DialogsGui, AlertReturnTakesTheFirstButtonEscTheSecond) {
  // Markers for OK and CANCEL are installed for this test's scope, and the box must show both.
  hvtest::ScopedMarkerTable markers({"OK", "CANCEL"});
  int ok = 0;
  HVXViewKit::alertMessage("Delete?", "It cannot be undone.", [&] { ++ok; });
  QMessageBox* box = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (box = hvtest::OpenBox()) != nullptr; }));
  const QStringList texts = hvtest::CollectTexts(box);
  EXPECT_TRUE(texts.contains(hvtest::Marker("OK")));
  EXPECT_TRUE(texts.contains(hvtest::Marker("CANCEL")));
  EXPECT_EQ(box->buttons().size(), 2);
  hvtest::SaveShot(box, "alert_two_buttons");
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_TRUE(RunUntil([&] { return ok == 1; }));

  HVXViewKit::alertMessage("Delete?", "", [&] { ++ok; });
  ASSERT_TRUE(RunUntil([&] { return (box = hvtest::OpenBox()) != nullptr; }));
  // An empty informative text is shown as a single space.
  EXPECT_EQ(box->informativeText(), QStringLiteral(" "));
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_TRUE(RunUntil([&] { return hvtest::OpenBox() == nullptr; }));
  // The short run after the box closes gives a late call of the block the chance to show up before
  // the count is checked.
  RunFor(20);
  EXPECT_EQ(ok, 1);
}

// Without a block the alert has one button. The request comes from another thread, which is joined
// before the box is looked for, so the box appears only once the queue runs.
TEST_F(DialogsGui, AlertWithoutBlockHasOneButtonAndComesFromAnyThread) {
  std::thread([] { HVXViewKit::alertMessage("", "Only information"); }).join();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (box = hvtest::OpenBox()) != nullptr; }));
  EXPECT_EQ(box->buttons().size(), 1);
  // An empty title likewise becomes a single space.
  EXPECT_EQ(box->text(), QStringLiteral(" "));
  // Gateway texts are plain text, never markup.
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  hvtest::SaveShot(box, "alert_one_button");
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_TRUE(RunUntil([&] { return hvtest::OpenBox() == nullptr; }));
}

// A window at a place of its own on the screen, with a button that counts its clicks.
struct PlacedWindow {
  // The window sits 30, 40 in from the free area's corner, so centring on it differs from centring
  // on the screen's origin.
  PlacedWindow() {
    window.setObjectName(QStringLiteral("placed"));
    window.setFixedSize(420, 320);
    button = new QPushButton(QStringLiteral("Submit"), &window);
    button->setGeometry(20, 260, 120, 30);
    QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    window.move(area.topLeft() + QPoint(30, 40));
    window.show();
  }
  QWidget window;
  QPushButton* button;
  int clicks = 0;
};

// The centres of two windows' frames, as seen on the screen, differ by at most a frame's edge.
::testing::AssertionResult CentredOn(const QWidget* child, const QWidget* over) {
  const QPoint d = child->frameGeometry().center() - over->frameGeometry().center();
  // The frames' centres may differ by at most 12 pixels across and 40 up or down.
  if (std::abs(d.x()) <= 12 && std::abs(d.y()) <= 40) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "frame (" << child->frameGeometry().x() << ", " << child->frameGeometry().y() << ", "
         << child->frameGeometry().width() << " x " << child->frameGeometry().height()
         << ") is off the centre of (" << over->frameGeometry().x() << ", "
         << over->frameGeometry().y() << ", " << over->frameGeometry().width() << " x "
         << over->frameGeometry().height() << ")";
}

// An alert with no parent is application-modal: it must centre on the window in use and block
// clicks on it until closed. An alert with a parent is window-modal, so it blocks only that
// window.
TEST_F(DialogsGui, AnAlertOfNoWindowBlocksTheApplicationOverTheWindowInUse) {
  PlacedWindow placed;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&placed.window));
  int ok = 0;
  HVXViewKit::alertMessage("Locked", "", [&] { ++ok; });
  QMessageBox* box = nullptr;
  ASSERT_TRUE(RunUntil([&] { return (box = hvtest::OpenBox()) != nullptr && box->isVisible(); }));
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(QApplication::activeModalWidget(), box);
  // On a real X server the sizes come back from the server after the box shows.
  RunUntil([&] { return box->width() > 100 && CentredOn(box, &placed.window); }, 3000);
  EXPECT_TRUE(CentredOn(box, &placed.window));
  // A click on the window's button while the box is open does nothing.
  QTest::mouseClick(placed.window.windowHandle(), Qt::LeftButton, {},
                    placed.button->geometry().center());
  RunFor(20);
  EXPECT_EQ(placed.clicks, 0);
  QTest::keyClick(box, Qt::Key_Return);
  // After Return the block has run and the box is gone, so the next click reaches the button.
  ASSERT_TRUE(RunUntil([&] { return ok == 1 && hvtest::OpenBox() == nullptr; }));
  QTest::mouseClick(placed.window.windowHandle(), Qt::LeftButton, {},
                    placed.button->geometry().center());
  EXPECT_TRUE(RunUntil([&] { return placed.clicks == 1; }));

  // A window's own box blocks that window only, centred on it.
  PlacedWindow other;
  // Moving the second window 340 down clears the first window's 320 height, so the two windows do
  // not overlap.
  other.window.move(other.window.pos() + QPoint(0, 340));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other.window));
  HVXAlertRequest request;
  request.message = QStringLiteral("Expired");
  request.parent = &placed.window;
  // A null handler is passed; Esc later closes the box.
  HVXPresenter::shared()->alert(request, nullptr);
  ASSERT_TRUE(RunUntil([&] { return (box = hvtest::OpenBox()) != nullptr && box->isVisible(); }));
  EXPECT_EQ(box->parentWidget(), &placed.window);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  RunUntil([&] { return box->width() > 100 && CentredOn(box, &placed.window); }, 3000);
  EXPECT_TRUE(CentredOn(box, &placed.window));
  QTest::mouseClick(other.window.windowHandle(), Qt::LeftButton, {},
                    other.button->geometry().center());
  QTest::mouseClick(placed.window.windowHandle(), Qt::LeftButton, {},
                    placed.button->geometry().center());
  // Both windows are clicked, but only the other window's button counts. After 20 ms the placed
  // window still has just its earlier click.
  EXPECT_TRUE(RunUntil([&] { return other.clicks == 1; }));
  RunFor(20);
  EXPECT_EQ(placed.clicks, 1);
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_TRUE(RunUntil([&] { return hvtest::OpenBox() == nullptr; }));
}

// mainWindow takes the active window's top-level owner, so an active dialog resolves to its
// parent. With nothing active it takes a visible framed window. A frameless tray window that
// bypasses the window manager never counts.
TEST_F(DialogsGui, TheMainWindowIsTheActiveOnesOwnElseAFramedVisibleWindow) {
  // The tray's icon is a window of its own, frameless and outside the window manager.
  QWidget tray(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
  tray.resize(22, 22);
  tray.show();
  QWidget plain;
  plain.resize(300, 200);
  plain.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
  auto* sheet = new QDialog(&plain);
  sheet->resize(100, 50);
  sheet->show();
  sheet->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
  EXPECT_EQ(HVXViewKit::mainWindow(), &plain) << "a dialog counts as its window";
  // With nothing of the application active, the framed window still shows.
  sheet->hide();
  plain.hide();
  // Everything is hidden so that no window of the application is active before plain shows again.
  ASSERT_TRUE(RunUntil([] { return QApplication::activeWindow() == nullptr; }));
  plain.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
  // Showing plain may make it active under some window managers, so the fallback is checked only
  // when nothing is active.
  if (QApplication::activeWindow() == nullptr) EXPECT_EQ(HVXViewKit::mainWindow(), &plain);
  plain.hide();
  EXPECT_EQ(HVXViewKit::mainWindow(), nullptr) << "the tray's icon is no main window";
}

// hvx_place_window centres a dialog across its host's frame. Down, it is either centred or placed
// at a given offset below the host's client top. It is then moved wholly into the free area.
TEST_F(DialogsGui, PlacedWindowsLieOnTheirWindowAndWhollyOnTheScreen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget host;
  host.setFixedSize(360, 300);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // The dialog's frame is taken to be as wide as its window's.
  const QSize edges = host.frameGeometry().size() - host.size();
  const QSize frame = QSize(384, 150) + edges;
  const int height = host.frameGeometry().height();
  struct Case {
    const char* what;
    QPoint host_at;  // from the free area's top left
    std::optional<int> top;
    std::function<QPoint()> want;
  } cases[] = {
      {"centred", QPoint(200, 100), std::nullopt,
       [&] {
         const QRect f = host.frameGeometry();
         return f.topLeft() + QPoint(f.width() - frame.width(), f.height() - frame.height()) / 2;
       }},
      {"at a top", QPoint(200, 100), 20,
       [&] {
         const QRect f = host.frameGeometry();
         // With a top of 20, the dialog's frame top meets the global point 20 below the host's
         // client top.
         return QPoint(f.x() + (f.width() - frame.width()) / 2, host.mapToGlobal(QPoint(0, 20)).y());
       }},
      {"kept off the left edge", QPoint(0, 0), 0,
       [&] { return QPoint(area.left(), host.mapToGlobal(QPoint(0, 0)).y()); }},
      {"kept off the bottom", QPoint(0, area.height() - height), 280,
       [&] { return QPoint(area.left(), area.y() + area.height() - frame.height()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.move(area.topLeft() + c.host_at);
    // The window system applies the move asynchronously, so each case waits until the host reports
    // its new position.
    ASSERT_TRUE(RunUntil([&] { return host.pos() == area.topLeft() + c.host_at; }));
    QDialog dialog;
    dialog.setFixedSize(384, 150);
    hvx_place_window(&dialog, &host, c.top);
    const QPoint want = c.want();
    EXPECT_EQ(dialog.pos(), want)
        << dialog.pos().x() << ", " << dialog.pos().y() << " for " << want.x() << ", " << want.y();
    // In "kept off the left edge" the host frame is 24 narrower than the dialog's (360 against
    // 384, plus the same edges). Centring then puts x 12 left of the area, so the dialog is
    // clamped to area.left(). In "kept off the bottom" the host's bottom meets the area's, so a
    // top of 280 would push the 150-high dialog past the bottom, and it is lifted to end there.
    EXPECT_TRUE(area.contains(QRect(dialog.pos(), frame)));
  }
  // A popup dialog of a window opens centred on that window.
  HVXPopupDialog popup(&host);
  popup.resize(200, 100);
  popup.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&popup));
  EXPECT_TRUE(CentredOn(&popup, &host));
}

// With no active window, kindlyAlertMessage falls back to an alert without buttons. With an active
// window it shows a toast, not marked as an alert, in that window. The recording presenter
// captures both instead of showing them.
TEST_F(DialogsGui, KindlyAlertToastsInTheActiveWindowElseAlerts) {
  hvtest::ScopedRecordingPresenter rec;
  HVXViewKit::kindlyAlertMessage("no window");
  ASSERT_TRUE(RunUntil([&] { return rec.presenter->alertCount() == 1; }));
  EXPECT_EQ(rec.presenter->alerts[0].request.message, QStringLiteral("no window"));
  EXPECT_TRUE(rec.presenter->alerts[0].request.buttons.isEmpty());

  QWidget window;
  window.resize(400, 300);
  window.show();
  window.activateWindow();
  // Activation comes from the window system, so the test waits for it.
  ASSERT_TRUE(RunUntil([&] { return QApplication::activeWindow() == &window; }));
  HVXViewKit::kindlyAlertMessage("in window");
  ASSERT_TRUE(RunUntil([&] { return rec.presenter->toastCount() == 1; }));
  EXPECT_EQ(rec.presenter->toasts[0].window, &window);
  EXPECT_EQ(rec.presenter->toasts[0].text, QStringLiteral("in window"));
  EXPECT_FALSE(rec.presenter->toasts[0].alert);
}

// Each window has one waiting sheet. sheetForWindow creates it visible and window-modal, with an
// empty message, a hidden progress bar and a running animation, and registers it so that
// waitingSheetForWindow finds it.
TEST_F(DialogsGui, WaitingSheetIsReusedAndAbortEndsItWithMinus1001) {
  QWidget window;
  window.resize(480, 360);
  window.show();
  std::vector<int> codes;
  HVXWaitingSheetVC* sheet =
      HVXWaitingSheetVC::sheetForWindow(&window, true, [&](int c) { codes.push_back(c); });
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(HVXWaitingSheetVC::waitingSheetForWindow(&window), sheet);
  EXPECT_TRUE(sheet->mainMsgLabel()->text().isEmpty());
  EXPECT_FALSE(sheet->progressBar()->isVisible());
  EXPECT_TRUE(sheet->progressAnim()->isAnimating());
  sheet->updateMessage("Connecting", QString());
  // The second request keeps the first one's handler and abort state.
  HVXWaitingSheetVC* again =
      HVXWaitingSheetVC::sheetForWindow(&window, false, [&](int c) { codes.push_back(c + 1); });
  EXPECT_EQ(again, sheet);
  // The abort button shows although this request asked for none, because the first request's
  // abortable flag is kept.
  EXPECT_TRUE(sheet->abortBtn()->isVisible());
  hvtest::SaveShot(sheet, "waiting_sheet");
  QTest::mouseClick(sheet->abortBtn(), Qt::LeftButton);
  // The first handler got the abort code once, and the second handler's c + 1 never ran. Aborting
  // also removes the sheet from its window.
  EXPECT_EQ(codes, std::vector<int>{kHVXSheetAbort});
  EXPECT_EQ(HVXWaitingSheetVC::waitingSheetForWindow(&window), nullptr);

  // Not abortable: the button is hidden and disabled, and Esc does nothing.
  HVXWaitingSheetVC* fixed =
      HVXWaitingSheetVC::sheetForWindow(&window, false, [&](int c) { codes.push_back(c); });
  EXPECT_FALSE(fixed->abortBtn()->isVisible());
  EXPECT_FALSE(fixed->abortBtn()->isEnabled());
  QTest::keyClick(fixed, Qt::Key_Escape);
  EXPECT_TRUE(fixed->isVisible());
  // Once the sheet is abortable, Esc ends it with the abort code through its own handler.
  fixed->setAbortable(true);
  QTest::keyClick(fixed, Qt::Key_Escape);
  EXPECT_EQ(codes, (std::vector<int>{kHVXSheetAbort, kHVXSheetAbort}));
  // The Esc above ended that sheet, so this call makes a new one, which endSheet(0) closes with
  // code 0.
  fixed = HVXWaitingSheetVC::sheetForWindow(&window, false, [&](int c) { codes.push_back(c); });
  fixed->endSheet(0);
  EXPECT_EQ(codes.back(), 0);
}

// instantiateController returns null for an unknown name. Otherwise it builds a new widget from
// the registered factory, which the caller owns, here through unique_ptr. The built-in
// "window_waiting_sheet" yields an HVXWaitingSheetVC.
TEST_F(DialogsGui, WindowFactoryMakesRegisteredScenes) {
  EXPECT_EQ(HVXStoryboard::instantiateController("no_such_scene"), nullptr);
  std::unique_ptr<QWidget> sheet(HVXStoryboard::instantiateController("window_waiting_sheet"));
  EXPECT_NE(dynamic_cast<HVXWaitingSheetVC*>(sheet.get()), nullptr);
  HVXStoryboard::registerController("window_test_scene", [](QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName("made");
    return w;
  });
  std::unique_ptr<QWidget> made(HVXStoryboard::instantiateController("window_test_scene"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->objectName(), QStringLiteral("made"));
}

class RecordingDrop : public HVXDropableViewDelegate {
 public:
  void performDropedFile(const QString& path) override { files << path; }
  QStringList files;
};

// findAcceptFileInBoard walks the URLs in order and returns the first whose name ends in an
// accepted type. The match is case-sensitive, so "X.P12" fails, and of "c.pem, b.p12" the first
// wins. An empty list gives nothing.
TEST_F(DialogsGui, DropTargetTakesTheFirstAcceptableFileCaseSensitively) {
  HVXDropableView view;
  view.acceptFileTypes = {".pfx", ".p12", ".pem"};
  RecordingDrop drop;
  view.dropDelegate = &drop;
  view.resize(200, 100);
  // The background, the dashed hint label and the screenshot only shape the saved image; the
  // checks do not use them.
  view.setAutoFillBackground(true);
  QPalette palette = view.palette();
  palette.setColor(QPalette::Window, QColor(0xF4, 0xF4, 0xF4));
  view.setPalette(palette);
  auto* hint = new QLabel(".pfx .p12 .pem", &view);
  hint->setGeometry(view.rect());
  hint->setAlignment(Qt::AlignCenter);
  hint->setStyleSheet("border: 2px dashed #40c0f0;");
  view.show();
  hvtest::SaveShot(&view, "drop_area");
  struct {
    QStringList files;
    const char* found;
  } cases[] = {
      {{"/tmp/X.P12"}, nullptr},
      {{"/tmp/a.txt", "/tmp/b.p12", "/tmp/c.pem"}, "/tmp/b.p12"},
      {{"/tmp/c.pem", "/tmp/b.p12"}, "/tmp/c.pem"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& f : c.files) urls << QUrl::fromLocalFile(f);
    data.setUrls(urls);
    const auto found = view.findAcceptFileInBoard(&data);
    EXPECT_EQ(found.has_value(), c.found != nullptr) << c.files.join(',').toStdString();
    if (found && c.found) EXPECT_EQ(*found, QString(c.found));
  }
  // Link when the source offers it, else copy; the delegate gets the file once per drop.
  for (Qt::DropActions offered : {Qt::DropActions(Qt::CopyAction | Qt::LinkAction),
                                  Qt::DropActions(Qt::CopyAction)}) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/id.p12")});
    // Drag enter is accepted with the link action when the source offers it, else with copy. Each
    // drop hands the file to the delegate once, so the two drops give two entries.
    QDragEnterEvent enter(QPoint(10, 10), offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(),
              (offered & Qt::LinkAction) ? Qt::LinkAction : Qt::CopyAction);
    QDropEvent dropped(QPointF(10, 10), offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &dropped);
  }
  EXPECT_EQ(drop.files, QStringList({"/tmp/id.p12", "/tmp/id.p12"}));
  QMimeData refused;
  refused.setUrls({QUrl::fromLocalFile("/tmp/X.P12")});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &refused, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&view, &enter);
  // A drag carrying only an unaccepted type is refused at entry.
  EXPECT_FALSE(enter.isAccepted());
}

// drawingRectForBounds shrinks the rect to one line's height, centred in the bounds; a 17-pixel
// line in 100 gives y (100 - 17) / 2 = 41. A text taller than the bounds, or disabled centring,
// returns the bounds unchanged. editWithFrame follows the same rule.
TEST_F(DialogsGui, CentredCellMovesShortTextOnlyAndNotWhileEditing) {
  HVXVCenterTextFieldCell cell("one line");
  cell.resize(200, 100);
  const int line = cell.fontMetrics().height();
  const QRect bounds(0, 0, 200, 100);
  QRect r = cell.drawingRectForBounds(bounds);
  EXPECT_EQ(r.height(), line);
  EXPECT_EQ(r.y(), (100 - line) / 2);
  // A text taller than the cell stays where it is.
  cell.setText("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12");
  EXPECT_EQ(cell.drawingRectForBounds(bounds), bounds);
  cell.setText("one line");
  cell.verticalCenterDisabled = true;
  EXPECT_EQ(cell.drawingRectForBounds(bounds), bounds);
  EXPECT_EQ(cell.editWithFrame(bounds), bounds);
  cell.verticalCenterDisabled = false;
  EXPECT_EQ(cell.editWithFrame(bounds), r);
  EXPECT_FALSE(cell.isEditingOrSelecting);
}

class RecordingHover : public HVXHoverViewDelegate {
 public:
  void onHoverViewMouseOver(bool inside) override { seen.push_back(inside); }
  std::vector<bool> seen;
};

// setMouseInside tells the delegate only about changes, so the repeated true is reported once.
// While the mouse is inside, the view paints itself in hoverColor.
TEST_F(DialogsGui, HoverViewFillsAndReportsOnlyChanges) {
  HVXHoverView view;
  RecordingHover hover;
  view.hoverDelegate = &hover;
  view.hoverColor = QColor(0x11, 0x22, 0x33);
  view.resize(50, 50);
  view.setMouseInside(true);
  view.setMouseInside(true);
  EXPECT_EQ(view.grab().toImage().pixelColor(25, 25), QColor(0x11, 0x22, 0x33));
  view.setMouseInside(false);
  EXPECT_EQ(hover.seen, (std::vector<bool>{true, false}));
  EXPECT_NE(view.grab().toImage().pixelColor(25, 25), QColor(0x11, 0x22, 0x33));
}

// When shown, HVXModalDialog fixes its minimum and maximum size to its current size and drops the
// minimise and maximise buttons. It centres its frame on its screen within 2 pixels.
TEST_F(DialogsGui, DialogsFixTheirSizeAndFlagsAndCentreOnTheirScreen) {
  HVXModalDialog modal;
  modal.resize(300, 200);
  modal.show();
  EXPECT_EQ(modal.minimumSize(), QSize(300, 200));
  EXPECT_EQ(modal.maximumSize(), QSize(300, 200));
  EXPECT_FALSE(modal.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(modal.windowFlags() & Qt::WindowMaximizeButtonHint);
  const QRect screen = modal.screen()->geometry();
  EXPECT_LE((modal.frameGeometry().center() - screen.center()).manhattanLength(), 2);
  HVXNoTitleDialog bare;
  bare.resize(200, 120);
  bare.show();
  EXPECT_TRUE(bare.windowFlags() & Qt::FramelessWindowHint);

  HVXHandCursorButton hand;
  EXPECT_EQ(hand.cursor().shape(), Qt::PointingHandCursor);
  // setNoHand(true) replaces the pointing-hand cursor.
  hand.setNoHand(true);
  EXPECT_NE(hand.cursor().shape(), Qt::PointingHandCursor);
  // The application controller's dock menu holds no actions.
  EXPECT_EQ(HVXAppController::shared().dockMenu()->actions().size(), 0);
}

// animatePresentation makes the view a child of host, fills host's rect with it and fades it in
// through an opacity effect up to 1. animateDismissal deletes the view, which the QPointer shows
// by turning null, and leaves host with no child widgets.
TEST_F(DialogsGui, FadePresentationEndsOpaqueAndDismissalDeletesTheView) {
  QWidget host;
  host.resize(300, 200);
  host.show();
  QPointer<QWidget> view = new QWidget();
  HVXCustomAnimator::animatePresentation(view, &host);
  EXPECT_EQ(view->parentWidget(), &host);
  EXPECT_EQ(view->geometry(), host.rect());
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  ASSERT_TRUE(RunUntil([&] { return effect->opacity() >= 1.0; }));
  HVXCustomAnimator::animateDismissal(view, &host);
  ASSERT_TRUE(RunUntil([&] { return view.isNull(); }));
  EXPECT_TRUE(host.findChildren<QWidget*>().isEmpty());
}

// hv_quartz_path returns nothing for an empty path. Otherwise it copies each element and adds a
// closing element when the last figure is open. Here moveTo, lineTo and cubicTo give 1 + 1 + 3 = 5
// elements, so there are at least 6 after closing, the last at the start point. A rectangle is
// already closed and keeps its count.
TEST(QuartzPath, CopiesElementsAndClosesAnOpenLastFigure) {
  EXPECT_FALSE(hv_quartz_path(QPainterPath()).has_value());
  QPainterPath open;
  open.moveTo(0, 0);
  open.lineTo(10, 0);
  open.cubicTo(10, 5, 5, 10, 0, 10);
  const auto closed = hv_quartz_path(open);
  ASSERT_TRUE(closed.has_value());
  const int n = closed->elementCount();
  ASSERT_GE(n, 6);
  EXPECT_EQ(QPointF(closed->elementAt(n - 1)), QPointF(0, 0));  // back to the start
  QPainterPath done;
  done.addRect(0, 0, 5, 5);
  EXPECT_EQ(hv_quartz_path(done)->elementCount(), done.elementCount());
}

}  // namespace
