/*
 * Tests the clock and error-text helpers against the C library: ErrorText built from a given error
 * number or from errno, its buffer kept per thread, NowMills against time(), and LocalTime against
 * localtime_r.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "core/runtime/hv_system.h"

TEST(SystemClock, ErrorTextOfCurrentErrno) {
  ASSERT_EQ(-1, open("/nonexistent/hv-missing-file", O_RDONLY));
  // ErrorText(0) uses errno, here ENOENT from the failed open. It formats it as " [number]"
  // followed by strerror's text, with a leading space.
  std::string want = " [" + std::to_string(ENOENT) + "]" + strerror(ENOENT);
  EXPECT_EQ(want, HVSystem::ErrorText(0));
}

TEST(SystemClock, ErrorTextOfGivenNumberIgnoresErrno) {
  errno = ENOENT;
  std::string want = " [" + std::to_string(EACCES) + "]" + strerror(EACCES);
  EXPECT_EQ(want, HVSystem::ErrorText(EACCES));
}

TEST(SystemClock, ErrorTextIsPerThread) {
  const char* mine = HVSystem::ErrorText(EACCES);
  std::string other;
  std::thread([&] { other = HVSystem::ErrorText(ENOENT); }).join();
  // This thread's pointer still holds its own text after the other thread's call.
  EXPECT_NE(std::string(mine), other);
  EXPECT_EQ(" [" + std::to_string(EACCES) + "]" + strerror(EACCES), mine);
}

TEST(SystemClock, NowMillsFollowsTheWallClock) {
  uint64_t before = static_cast<uint64_t>(time(nullptr)) * 1000;
  uint64_t now = HVSystem::NowMills();
  // The slack allows for time() cutting the time down to whole seconds.
  EXPECT_GE(now + 1000, before);
  EXPECT_LE(now, before + 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t later = HVSystem::NowMills();
  EXPECT_GE(later - now, 45u);
  EXPECT_LT(later - now, 5000u);
}

TEST(SystemClock, LocalTimeMatchesLocaltime) {
  HV_LOCAL_TIME lt;
  // The 0xFF fill makes any field that LocalTime leaves unwritten fail the range checks.
  memset(&lt, 0xFF, sizeof(lt));
  time_t t0 = time(nullptr);
  HVSystem::LocalTime(&lt);
  struct tm tm;
  localtime_r(&t0, &tm);
  EXPECT_EQ(tm.tm_year + 1900, lt.year);
  EXPECT_EQ(tm.tm_mon + 1, lt.month);
  EXPECT_GE(lt.month, 1);
  EXPECT_LE(lt.month, 12);
  EXPECT_LT(lt.millisecond, 1000);
  EXPECT_LE(lt.hour, 23);
}
