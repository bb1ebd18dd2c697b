#pragma once
// Points the user's data and state folders of a test process at a scratch folder, removed when
// the process ends, so that the application's private folder and log never land in the real
// home.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace hvtest {

inline void UseScratchHome() {
  static std::string dir;
  char templ[] = "/tmp/hv_scratch_home_XXXXXX";
  if (mkdtemp(templ) == nullptr) abort();
  dir = templ;
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
}

}  // namespace hvtest
