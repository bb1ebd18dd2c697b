// Shared main of every test executable: libevent's thread locking must be on before any event
// base exists, and a peer closing a socket must not kill the test with SIGPIPE.
#include <event2/thread.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  evthread_use_pthreads();
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
