// The support contacts popup: its texts and links, with xdg-open replaced by a script that
// writes its arguments to a file.
#include <sys/stat.h>

#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/sheets/hvx_login_contact_vc.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace {

class ContactGui : public hvtest::QtMainQueueTest {
 protected:
  void SetUp() override {
    QtMainQueueTest::SetUp();
    char templ[] = "/tmp/hv_contact_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    std::ofstream(dir_ + "/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_ << "/args.tmp && mv " << dir_
        << "/args.tmp " << dir_ << "/args.$$\n";
    chmod((dir_ + "/xdg-open").c_str(), 0700);
    old_path_ = getenv("PATH");
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
    QtMainQueueTest::TearDown();
  }
  // The argument lines of the one xdg-open run that follows.
  std::string Opened() {
    std::filesystem::path file;
    EXPECT_TRUE(RunUntil([&] {
      for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("args.", 0) == 0 && name != "args.tmp") file = e.path();
      }
      return !file.empty();
    }));
    std::string got;
    if (!file.empty()) {
      std::ifstream in(file);
      std::getline(in, got, '\0');
      std::filesystem::remove(file);
    }
    return got;
  }
  std::string dir_;
  std::string old_path_;
};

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
  auto* popover = new HVXLoginContactVC(
      &window, {"+86 10 5555 0100", "support@velmora.example", "https://help.velmora.example/"});
  popover->showBelow(button);
  const QPoint below = button->mapToGlobal(QPoint(0, button->height()));
  // Just below the button (the platform may add the popup's own frame of a few pixels).
  EXPECT_LE(std::abs(popover->geometry().x() - below.x()), 4) << popover->geometry().x();
  EXPECT_LE(std::abs(popover->geometry().y() - below.y()), 4) << popover->geometry().y();
  EXPECT_EQ(popover->telText()->text(), "+86 10 5555 0100");
  EXPECT_EQ(popover->mailButton()->text(), "support@velmora.example");
  EXPECT_FALSE(popover->mailButton()->font().underline());
  EXPECT_TRUE(popover->webButton()->font().underline());
  const QString link = HVXTheme::colorForKey("color_link").name(QColor::HexArgb);
  EXPECT_TRUE(popover->webButton()->styleSheet().contains(link));
  hvtest::SaveShot(popover, "contact_popover");
  QTest::mouseClick(popover->mailButton(), Qt::LeftButton);
  EXPECT_EQ(Opened(), "mailto:support@velmora.example\n");
  QTest::mouseClick(popover->webButton(), Qt::LeftButton);
  EXPECT_EQ(Opened(), "https://help.velmora.example/\n");
}

}  // namespace
