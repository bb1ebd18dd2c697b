#pragma once
// What programs write to the system log, caught by a root test. The calling thread must be in a
// private mount namespace of its own (hv_test_netns.h): there a fresh /dev holds the machine's
// usual device nodes (bound one by one) and, at /dev/log, a datagram socket of the test that
// collects every line. Programs started from the thread inherit it. A thread of its own drains
// the socket as lines come: a datagram queue holds only a few, and a program whose log line
// finds it full waits in its syslog call. Header only.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hv_test_process.h"

namespace hvtest {

class SyslogCapture {
 public:
  SyslogCapture() = default;
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;
  ~SyslogCapture() {
    if (reader_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_, &one, sizeof(one));
      reader_.join();
    }
    if (stop_ >= 0) close(stop_);
    if (fd_ >= 0) close(fd_);
  }

  // "" when /dev/log is ours, else why not. staging: an empty scratch folder.
  std::string Install(const std::filesystem::path& staging) {
    std::filesystem::create_directories(staging);
    // The machine's /dev stays reachable under staging just long enough to bind its nodes.
    if (mount("/dev", staging.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return std::string("bind /dev: ") + strerror(errno);
    }
    std::string error;
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
      error = std::string("tmpfs over /dev: ") + strerror(errno);
    }
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "net/tun"}) {
      if (!error.empty()) break;
      const std::filesystem::path target = std::filesystem::path("/dev") / node;
      std::filesystem::create_directories(target.parent_path());
      if (!WriteFile(target, "") ||
          mount((staging / node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error = std::string("bind /dev/") + node + ": " + strerror(errno);
      }
    }
    // Nothing under staging may lead back to the machine's /dev once the test removes it.
    umount2(staging.c_str(), MNT_DETACH);
    if (!error.empty()) return error;
    const std::pair<const char*, const char*> links[] = {{"/dev/fd", "/proc/self/fd"},
                                                         {"/dev/stdin", "/proc/self/fd/0"},
                                                         {"/dev/stdout", "/proc/self/fd/1"},
                                                         {"/dev/stderr", "/proc/self/fd/2"}};
    for (const auto& [link, target] : links) symlink(target, link);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return std::string("bind /dev/log: ") + strerror(errno);
    }
    chmod("/dev/log", 0666);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) return std::string("eventfd: ") + strerror(errno);
    // The reader gets a file-system state of its own before Install returns: one shared with
    // the calling thread would keep that thread from leaving its mount namespace.
    std::promise<bool> own_fs;
    std::future<bool> ready = own_fs.get_future();
    reader_ = std::thread([this, &own_fs] {
      own_fs.set_value(unshare(CLONE_FS) == 0);
      Drain();
    });
    if (!ready.get()) return "unshare(CLONE_FS) failed";
    return "";
  }

  // Every line so far (the syslog header "<pri>date tag[pid]: " left in front).
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Contains(const std::string& text) {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits for a line holding text; false after timeout_ms.
  bool WaitFor(const std::string& text, int timeout_ms = 5000) {
    return hvtest::WaitFor([&] { return Contains(text); }, timeout_ms);
  }

 private:
  void Drain() {
    char buf[8192];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
      const ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  int stop_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace hvtest
