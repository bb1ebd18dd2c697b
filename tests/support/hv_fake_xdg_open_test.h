#pragma once
// A GUI test with xdg-open replaced by a script that writes its arguments to a file, so that a
// test reads what the application asked the desktop to open.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/hv_qt_main_queue_test.h"

namespace hvtest {

class FakeXdgOpenTest : public QtMainQueueTest {
 protected:
  void SetUp() override {
    QtMainQueueTest::SetUp();
    char templ[] = "/tmp/hv_xdg_open_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    opener_dir_ = templ;
    // Written under a temporary name and renamed, so a reader never sees half the lines.
    std::ofstream(opener_dir_ + "/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << opener_dir_ << "/args.tmp && mv " << opener_dir_
        << "/args.tmp " << opener_dir_ << "/args.$$\n";
    chmod((opener_dir_ + "/xdg-open").c_str(), 0700);
    old_path_ = getenv("PATH");
    setenv("PATH", (opener_dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    if (!opener_dir_.empty()) {
      setenv("PATH", old_path_.c_str(), 1);
      std::filesystem::remove_all(opener_dir_);
    }
    QtMainQueueTest::TearDown();
  }
  // The argument lines of the one xdg-open run that follows.
  std::string Opened() {
    std::filesystem::path file;
    EXPECT_TRUE(RunUntil([&] {
      for (const auto& e : std::filesystem::directory_iterator(opener_dir_)) {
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

 private:
  std::string opener_dir_;
  std::string old_path_;
};

}  // namespace hvtest
