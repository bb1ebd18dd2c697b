// The support contacts popup: its texts and links, with xdg-open replaced by a script that
// writes its arguments to a file.
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/sheets/hvx_login_contact_vc.h"
#include "tests/support/hv_fake_xdg_open_test.h"
#include "tests/support/hv_gui_kit.h"

namespace {

using ContactGui = hvtest::FakeXdgOpenTest;

// The fake xdg-open writes each argument it gets as a line. With no contact data every text is
// empty, yet the mail button still opens something: the scheme alone, so the file holds "mailto:"
// and a newline.
TEST_F(ContactGui, DeliveredBuildShowsNothingAndMailOpensBareMailto) {
  HVXLoginContactVC popover;
  EXPECT_TRUE(popover.windowFlags().testFlag(Qt::Popup));
  EXPECT_TRUE(popover.telText()->text().isEmpty());
  EXPECT_TRUE(popover.mailButton()->text().isEmpty());
  EXPECT_TRUE(popover.webButton()->text().isEmpty());
  QTest::mouseClick(popover.mailButton(), Qt::LeftButton);
  EXPECT_EQ(Opened(), "mailto:\n");
}

TEST_F(ContactGui, SampleContactsAreLinksBelowTheButton) {
  QWidget window;
  window.resize(360, 240);
  auto* button = new QPushButton("?", &window);
  button->setGeometry(20, 30, 40, 24);
  window.show();
  // The popover gets the window as its parent, but it is still a popup of its own, so its geometry
  // is checked in screen coordinates.
  auto* popover = new HVXLoginContactVC(
      &window, {"+86 10 5555 0100", "support@velmora.example", "https://help.velmora.example/"});
  popover->showBelow(button);
  // This is the button's bottom-left corner on screen. With geometry (20, 30, 40, 24), that is the
  // window's client origin plus (20, 54).
  const QPoint below = button->mapToGlobal(QPoint(0, button->height()));
  // Just below the button (the platform may add the popup's own frame of a few pixels).
  EXPECT_LE(std::abs(popover->geometry().x() - below.x()), 4) << popover->geometry().x();
  EXPECT_LE(std::abs(popover->geometry().y() - below.y()), 4) << popover->geometry().y();
  EXPECT_EQ(popover->telText()->text(), "+86 10 5555 0100");
  EXPECT_EQ(popover->mailButton()->text(), "support@velmora.example");
  EXPECT_FALSE(popover->mailButton()->font().underline());
  EXPECT_TRUE(popover->webButton()->font().underline());
  // The colour is written as #AARRGGBB text, so the stylesheet must contain it in exactly that
  // form for the check to pass.
  const QString link = HVXTheme::colorForKey("color_link").name(QColor::HexArgb);
  EXPECT_TRUE(popover->webButton()->styleSheet().contains(link));
  hvtest::SaveShot(popover, "contact_popover");
  // The mail button prefixes its address with the mailto: scheme, while the web button passes its
  // address as it stands.
  QTest::mouseClick(popover->mailButton(), Qt::LeftButton);
  EXPECT_EQ(Opened(), "mailto:support@velmora.example\n");
  QTest::mouseClick(popover->webButton(), Qt::LeftButton);
  EXPECT_EQ(Opened(), "https://help.velmora.example/\n");
}

}  // namespace
