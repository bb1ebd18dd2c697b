#pragma once
// Namespaces for root tests, entered by the calling thread only (other threads of the test
// process stay where they are, and programs started from this thread inherit the namespaces):
// a private network namespace, optionally a private mount namespace whose mounts never
// propagate back, a peer namespace held by a thread of its own (a router behind a veth), and a
// plain file mounted over /etc/resolv.conf that stands for the system's. Nothing here changes
// the host's routes or files. Header only.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hv_test_process.h"

namespace hvtest {

// The calling thread in fresh namespaces until destroyed (on the same thread).
class ThreadNamespaces {
 public:
  ThreadNamespaces() = default;
  ThreadNamespaces(const ThreadNamespaces&) = delete;
  ThreadNamespaces& operator=(const ThreadNamespaces&) = delete;
  ~ThreadNamespaces() { Leave(); }

  // flags: CLONE_NEWNET, optionally with CLONE_NEWNS. "" on success, else why not.
  std::string Enter(int flags) {
    saved_net_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if ((flags & CLONE_NEWNS) != 0)
      saved_mnt_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (saved_net_ < 0 || ((flags & CLONE_NEWNS) != 0 && saved_mnt_ < 0)) return "no ns handles";
    if (unshare(flags) != 0) return std::string("unshare: ") + strerror(errno);
    if ((flags & CLONE_NEWNS) != 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("private mounts: ") + strerror(errno);
    }
    if (Run({"ip", "link", "set", "lo", "up"}) != 0) return "lo up failed";
    return "";
  }

  void Leave() {
    if (saved_mnt_ >= 0) {
      // Threads started in here share this thread's file-system state, and one that was just
      // joined may not have let go of it yet (the kernel wakes the joiner first); a shared state
      // cannot change its mount namespace, so this thread takes a copy of its own.
      unshare(CLONE_FS);
      setns(saved_mnt_, CLONE_NEWNS);
      close(saved_mnt_);
      saved_mnt_ = -1;
    }
    if (saved_net_ >= 0) {
      setns(saved_net_, CLONE_NEWNET);
      close(saved_net_);
      saved_net_ = -1;
    }
  }

 private:
  int saved_net_ = -1;
  int saved_mnt_ = -1;
};

// A network namespace held by a thread of its own, e.g. the router at the far end of a veth.
class PeerNamespace {
 public:
  PeerNamespace() {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      ok_ = unshare(CLONE_NEWNET) == 0;
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      ready_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return stop_; });
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~PeerNamespace() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool ok() const { return ok_; }
  // For "ip link set <dev> netns <Pid()>".
  std::string Pid() const { return std::to_string(tid_); }
  // Runs argv inside the namespace.
  int Run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + std::to_string(getpid()) + "/task/" +
                                              std::to_string(tid_) + "/ns/net"});
    return hvtest::Run(argv);
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool stop_ = false;
  bool ok_ = false;
  pid_t tid_ = 0;
};

// In a private mount namespace: a plain file with content stands for /etc/resolv.conf. Where
// /etc/resolv.conf is a link, /etc is first covered by an overlay whose upper layer lives in a
// scratch folder, so that the link can be replaced by a plain file without touching the host's.
// "" on success, else why not.
inline std::string MountResolvConf(const std::filesystem::path& scratch,
                                   const std::string& content) {
  std::filesystem::create_directories(scratch);
  struct stat st {};
  if (lstat("/etc/resolv.conf", &st) == 0 && S_ISLNK(st.st_mode)) {
    const auto upper = scratch / "upper";
    const auto work = scratch / "work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    const std::string opts =
        "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) {
      return std::string("overlay over /etc: ") + strerror(errno);
    }
    if (unlink("/etc/resolv.conf") != 0) return "cannot replace the link";
    if (!WriteFile("/etc/resolv.conf", content)) return "cannot write the stand-in";
    return "";
  }
  const auto file = scratch / "resolv.conf";
  if (!WriteFile(file, content)) return "cannot write the stand-in";
  chmod(file.c_str(), 0644);
  if (mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind mount: ") + strerror(errno);
  }
  return "";
}

}  // namespace hvtest
