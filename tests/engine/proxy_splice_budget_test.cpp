// Hundreds of proxied streams against the budgets the core shares: the core, a process of its own
// running as another account under chosen descriptor limits, serves 500 concurrent SOCKS5 and
// CONNECT streams byte-exact (or, with no descriptors to spare, as many as before the relay and
// refuses the rest cleanly); while they are open the account's next pipe still has the default
// size; afterwards its descriptors are back where they were.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/engine/ctx/hv_tap_splice_pipes.h"
#include "tests/engine/proxy_stream_load.h"
#include "tests/support/hv_test_account.h"
#include "tests/support/hv_test_dirs.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::Stream;
using hvtest::StreamLoad;

constexpr size_t kStreams = 500;

// What a process holds: descriptors, and of them the pipes (each counted once) and their bytes.
struct Holdings {
  size_t descriptors = 0;
  size_t pipes = 0;
  size_t pipe_bytes = 0;
};

Holdings HoldingsOf(pid_t pid) {
  Holdings h;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++h.descriptors;
    char target[128] = {};
    if (readlink(entry.path().c_str(), target, sizeof(target) - 1) <= 0) continue;
    if (std::strncmp(target, "pipe:", 5) != 0 || !seen.insert(target).second) continue;
    ++h.pipes;
    const int fd = open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size > 0) h.pipe_bytes += size_t(size);
    close(fd);
  }
  return h;
}

// The size of a new pipe made by a child process as uid:gid; -1 when it could not say.
long ChildPipeSize(uid_t uid, gid_t gid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only system calls here: the test process may have threads.
    int size = -1;
    int fds[2];
    if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 &&
        pipe2(fds, O_CLOEXEC) == 0) {
      size = fcntl(fds[0], F_GETPIPE_SZ);
    }
    _exit(write(report[1], &size, sizeof(size)) == ssize_t(sizeof(size)) ? 0 : 1);
  }
  close(report[1]);
  int size = -1;
  if (pid < 0 || read(report[0], &size, sizeof(size)) != ssize_t(sizeof(size))) size = -1;
  close(report[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return size;
}

long SoftPipePages() {
  const std::string text = hvtest::ReadFile("/proc/sys/fs/pipe-user-pages-soft");
  return text.empty() ? 16384 : std::atol(text.c_str());
}

// The core in a process of its own, as a scratch account, under prlimit's descriptor limits.
class ProxySpliceBudgetSerialRoot : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the core as another account";
    HV_ASSERT_PROGRAMS("prlimit", "setpriv", "useradd", "userdel");
    // Both ends of every stream live in this process.
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < 3 * kStreams) GTEST_SKIP() << "this process has too few descriptors";
    account_ = std::make_unique<hvtest::TempAccount>("hvp");
    ASSERT_TRUE(account_->Ok()) << "useradd failed";
    char tmpl[] = "/tmp/hv_splice.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    ASSERT_EQ(chmod(scratch_.c_str(), 0755), 0);
    home_ = scratch_ + "/home";
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(chown(home_.c_str(), account_->Uid(), account_->Gid()), 0);
    // The build tree may not be readable by the account.
    std::error_code ec;
    std::filesystem::copy_file(std::string(HV_BINARY_DIR) + "/tests/hv_core_proxy_runner",
                               scratch_ + "/runner", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(chmod((scratch_ + "/runner").c_str(), 0755), 0);
  }
  void TearDown() override {
    StopCore();
    if (!scratch_.empty()) hvtest::RunQuiet({"rm", "-rf", scratch_});
    account_.reset();
  }

  // Starts the core with the limits; its port, or 0.
  uint16_t StartCore(rlim_t soft, rlim_t hard) {
    const std::string limits = "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard);
    core_ =
        hvtest::Spawn({"prlimit", limits, "setpriv", "--reuid=" + std::to_string(account_->Uid()),
                       "--regid=" + std::to_string(account_->Gid()), "--clear-groups",
                       scratch_ + "/runner", home_},
                      &out_, hvtest::Stderr::kInherit, nullptr, true);
    if (core_ <= 0) return 0;
    banner_ = hvtest::ReadFirstLine(out_, 60000);
    const size_t colon = banner_.find("127.0.0.1:");
    return colon == std::string::npos ? 0 : uint16_t(std::atoi(banner_.c_str() + colon + 10));
  }
  void StopCore() {
    if (core_ > 0) hvtest::Stop(core_, 1000);
    core_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    banner_.clear();
  }

  std::unique_ptr<hvtest::TempAccount> account_;
  std::string scratch_;
  std::string home_;
  pid_t core_ = -1;
  int out_ = -1;
  std::string banner_;
};

TEST_F(ProxySpliceBudgetSerialRoot, FiveHundredStreamsWithinTheDescriptorAndPipeBudgets) {
  struct Case {
    rlim_t soft;
    rlim_t hard;
    const char* raised;   // the limits the core runs with, as it reports them
    size_t least_served;  // before the relay, two descriptors a stream served about 480
  };
  const Case cases[] = {
      {1024, 4096, "nofile=4096/4096", kStreams},
      {1024, 1024, "nofile=1024/1024", 450},
  };
  const long soft_pages = SoftPipePages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raised);
    const uint16_t port = StartCore(c.soft, c.hard);
    ASSERT_NE(port, 0) << banner_;
    EXPECT_NE(banner_.find(c.raised), std::string::npos) << banner_;
    {
      // One stream first, so that what the core opens once (and its spares) is in the baseline.
      StreamLoad first(port, 1);
      ASSERT_TRUE(first.Run(30000));
      ASSERT_EQ(first.Count(Stream::State::kServed), 1u);
    }
    // The core closes that stream's sockets as it sees their ends: the count settles.
    size_t last = 0;
    ASSERT_TRUE(hvtest::WaitFor(
        [&] {
          const size_t now = HoldingsOf(core_).descriptors;
          const bool settled = now == last;
          last = now;
          return settled;
        },
        10000, 200));
    const Holdings baseline = HoldingsOf(core_);

    StreamLoad load(port, kStreams);
    EXPECT_TRUE(load.Run(180000)) << "streams left neither served nor refused";
    const size_t served = load.Count(Stream::State::kServed);
    EXPECT_GE(served, c.least_served);
    EXPECT_EQ(load.Count(Stream::State::kBroken), 0u);
    EXPECT_EQ(served + load.Count(Stream::State::kRefused), kStreams);

    // While the streams are open: some relay through pipes, within the relay's share of the
    // account's pipe memory and of the descriptors, and the account's next pipe is whole.
    const Holdings open = HoldingsOf(core_);
    EXPECT_GT(open.pipes, baseline.pipes) << "no stream was spliced";
    EXPECT_LE(2 * (open.pipes - baseline.pipes), size_t(c.hard) / 32);
    if (soft_pages > 0) {
      EXPECT_LE(open.pipe_bytes - baseline.pipe_bytes,
                size_t(soft_pages) * size_t(sysconf(_SC_PAGESIZE)) / 8);
    }
    EXPECT_EQ(ChildPipeSize(account_->Uid(), account_->Gid()), 65536);
    std::printf(
        "[ limits %s: %zu served, %zu refused; core: %zu descriptors, %zu pipes of %zu "
        "bytes (baseline %zu, %zu) ]\n",
        c.raised, served, load.Count(Stream::State::kRefused), open.descriptors, open.pipes,
        open.pipe_bytes, baseline.descriptors, baseline.pipes);

    load.Close();
    const size_t bound = baseline.descriptors + 2 * HV_TAP_SPLICE_SPARE_PIPES;
    EXPECT_TRUE(hvtest::WaitFor([&] { return HoldingsOf(core_).descriptors <= bound; }, 30000))
        << HoldingsOf(core_).descriptors << " descriptors, baseline " << baseline.descriptors;
    StopCore();
  }
}

}  // namespace
