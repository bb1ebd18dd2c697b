// The file chooser opens at the last chosen file while it exists, else in the XDG Downloads
// folder.
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_view_kit.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace {

// Each test gets a scratch home under /tmp whose XDG config names "$HOME/Fetched" as the download
// folder. SetUp saves HOME and XDG_CONFIG_HOME, and TearDown restores them.
class FileChooserGui : public hvtest::QtMainQueueTest {
 protected:
  void SetUp() override {
    QtMainQueueTest::SetUp();
    char templ[] = "/tmp/hv_file_chooser_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    scratch_ = templ;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* old = getenv(name);
      // An unset variable is saved as nullopt, so TearDown unsets it rather than setting it to an
      // empty value.
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    // A Downloads folder of another name proves it is XDG's, not a fixed "~/Downloads".
    std::filesystem::create_directories(scratch_ + "/config");
    std::filesystem::create_directories(scratch_ + "/Fetched");
    std::filesystem::create_directories(scratch_ + "/certs");
    std::ofstream(scratch_ + "/config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    setenv("HOME", scratch_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // Removal errors go into ec, so a failed cleanup does not throw.
    std::filesystem::remove_all(scratch_, ec);
    QtMainQueueTest::TearDown();
  }
  // Looks among visible top-level widgets for the chooser's object name, and returns null when
  // none is open.
  static QFileDialog* Chooser() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QFileDialog*>(w);
      if (d != nullptr && d->objectName() == "hv_file_chooser" && d->isVisible()) return d;
    }
    return nullptr;
  }
  // Opens the window-modal chooser on window; answers the open dialog.
  QFileDialog* Open(QWidget* window, std::vector<QString>* chosen) {
    // chooseOneFileForTypes must return nullopt, since the dialog opens without blocking. The
    // chosen path arrives later through the callback.
    EXPECT_EQ(
        HVXViewKit::chooseOneFileForTypes(
            {"p12", "pfx"}, window, [chosen](const QString& path) { chosen->push_back(path); }),
        std::nullopt);
    QFileDialog* dialog = nullptr;
    EXPECT_TRUE(RunUntil([&] { return (dialog = Chooser()) != nullptr; }));
    return dialog;
  }
  QString Dir(const char* sub) const {
    // cleanPath makes these paths comparable with the dialog's cleaned directory.
    return QDir::cleanPath(QString::fromStdString(scratch_ + "/" + sub));
  }

  std::string scratch_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// chooserStartUrl remembers the last chosen file. After a choice it is that file's URL, so the
// chooser opens in its folder with the file selected. Once the file is deleted, it falls back to
// the Downloads folder. Cancelling never calls back.
TEST_F(FileChooserGui, ReopensAtTheLastFileWhileItExistsElseInDownloads) {
  const std::string cert = scratch_ + "/certs/user one.p12";
  // The name contains a space and the content is no real bundle; the test only needs the file to
  // exist.
  std::ofstream(cert) << "not really a bundle";
  QWidget window;
  window.resize(360, 540);
  window.show();
  std::vector<QString> chosen;

  // Nothing chosen yet in this process: Downloads.
  QFileDialog* dialog = Open(&window, &chosen);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(QDir::cleanPath(dialog->directory().absolutePath()), Dir("Fetched"));
  EXPECT_TRUE(dialog->windowModality() == Qt::WindowModal);
  dialog->selectFile(QString::fromStdString(cert));
  auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
  ASSERT_NE(buttons, nullptr);
  ASSERT_NE(buttons->button(QDialogButtonBox::Open), nullptr);
  // Clicking Open accepts the selection, and the callback gets the file's path exactly once.
  QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
  ASSERT_TRUE(RunUntil([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<QString>{QString::fromStdString(cert)});
  EXPECT_TRUE(RunUntil([&] { return Chooser() == nullptr; }));

  // The last file exists: the chooser opens in its folder with it selected.
  EXPECT_EQ(HVXViewKit::chooserStartUrl(), QUrl::fromLocalFile(QString::fromStdString(cert)));
  dialog = Open(&window, &chosen);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(QDir::cleanPath(dialog->directory().absolutePath()), Dir("certs"));
  EXPECT_EQ(dialog->selectedFiles(), QStringList{QString::fromStdString(cert)});
  // Cancelling chooses nothing.
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_TRUE(RunUntil([&] { return Chooser() == nullptr; }));
  EXPECT_EQ(chosen.size(), 1u);

  // The last file is gone: Downloads again.
  std::filesystem::remove(cert);
  EXPECT_EQ(HVXViewKit::chooserStartUrl(), QUrl::fromLocalFile(Dir("Fetched")));
  dialog = Open(&window, &chosen);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(QDir::cleanPath(dialog->directory().absolutePath()), Dir("Fetched"));
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_TRUE(RunUntil([&] { return Chooser() == nullptr; }));
  EXPECT_EQ(chosen.size(), 1u);
}

}  // namespace
