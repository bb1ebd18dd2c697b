// Shared main of every test executable: libevent's thread locking must be on before any event
// base exists, and a peer closing a socket must not kill the test with SIGPIPE.
#include <event2/thread.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "core/runtime/hv_system.h"

// A test binary may define it to run first, before any test (the application side's tests
// install the facade there, as the program's main does).
extern "C" __attribute__((weak)) void hv_test_main_setup();

int main(int argc, char** argv) {
  // As the program does: tests that hold hundreds of sockets need the whole hard limit.
  uint64_t soft = 0;
  uint64_t hard = 0;
  if (!HVSystem::RaiseDescriptorLimit(&soft, &hard))
    std::perror("test main: descriptor limit not raised");
  evthread_use_pthreads();
  std::signal(SIGPIPE, SIG_IGN);
  if (hv_test_main_setup != nullptr) hv_test_main_setup();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
