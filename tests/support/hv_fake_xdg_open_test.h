#pragma once
// A GUI test with xdg-open replaced by a script that writes its arguments to a file, so that a
// test reads what the application asked the desktop to open.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/hv_qt_main_queue_test.h"

namespace hvtest {

// xdg-open replaced on PATH for the life of the object.
class FakeXdgOpen {
 public:
  FakeXdgOpen() {
    char templ[] = "/tmp/hv_xdg_open_XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir_ = templ;
    // Written under a temporary name and renamed, so a reader never sees half the lines.
    std::ofstream(dir_ + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_
                                      << "/args.tmp && mv " << dir_ << "/args.tmp " << dir_
                                      << "/args.$$\n";
    chmod((dir_ + "/xdg-open").c_str(), 0700);
    old_path_ = getenv("PATH");
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  ~FakeXdgOpen() {
    if (dir_.empty()) return;
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

  bool ok() const { return !dir_.empty(); }
  // Takes the argument lines of one finished run, if there is one.
  std::optional<std::string> TakeRun() {
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("args.", 0) != 0 || name == "args.tmp") continue;
      std::string got;
      std::ifstream in(e.path());
      std::getline(in, got, '\0');
      in.close();
      std::filesystem::remove(e.path());
      return got;
    }
    return std::nullopt;
  }

 private:
  std::string dir_;
  std::string old_path_;
};

class FakeXdgOpenTest : public QtMainQueueTest {
 protected:
  void SetUp() override {
    QtMainQueueTest::SetUp();
    opener_ = std::make_unique<FakeXdgOpen>();
    ASSERT_TRUE(opener_->ok());
  }
  void TearDown() override {
    opener_.reset();
    QtMainQueueTest::TearDown();
  }
  // The argument lines of the one xdg-open run that follows.
  std::string Opened() {
    std::optional<std::string> got;
    EXPECT_TRUE(RunUntil([&] {
      if (!got) got = opener_->TakeRun();
      return got.has_value();
    }));
    return got.value_or("");
  }

 private:
  std::unique_ptr<FakeXdgOpen> opener_;
};

}  // namespace hvtest
