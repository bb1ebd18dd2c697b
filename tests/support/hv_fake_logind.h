#pragma once
// A stand-in logind on a private bus: a dbus-daemon of the test's own, on which this object owns
// org.freedesktop.login1, hands out sleep locks through Inhibit (the far end of a pipe, so that
// it sees each lock's release) and emits PrepareForSleep on request. Served by a thread of its
// own until it is destroyed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hv_test_process.h"

namespace hvtest {

class FakeLogind {
 public:
  struct InhibitCall {
    std::string what, who, why, mode;
  };

  // config_file: the daemon's configuration instead of the session bus's (which lets only this
  // account in), for a client that runs as another account.
  explicit FakeLogind(const std::string& config_file = "")
      : stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int out = -1;
    const std::string config =
        config_file.empty() ? std::string("--session") : "--config-file=" + config_file;
    daemon_ = Spawn({"dbus-daemon", config, "--nofork", "--nopidfile", "--print-address=1"}, &out,
                    Stderr::kDiscard);
    if (daemon_ < 0) return;
    // The address is the first line the daemon prints.
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') address_.push_back(c);
    close(out);
    if (address_.empty()) return;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    bus_ = bus;
    if (sd_bus_set_address(bus_, address_.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, &slot_, kPath, kManager, kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
      return;
    }
    ok_ = true;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeLogind() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      Wake();
      thread_.join();
    }
    for (int fd : held_) close(fd);
    sd_bus_slot_unref(slot_);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    close(stop_fd_);
    if (daemon_ > 0) Stop(daemon_);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  // Emits PrepareForSleep(sleeping) from the serving thread.
  void Emit(bool sleeping) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      emits_.push_back(sleeping);
    }
    Wake();
  }
  // Locks handed out and not yet released.
  size_t Held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }
  std::vector<InhibitCall> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/login1";
  static constexpr const char* kManager = "org.freedesktop.login1.Manager";

  void Wake() {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
  }

  static int OnInhibit(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(data);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    r = sd_bus_reply_method_return(m, "h", fds[1]);  // sd-bus sends a copy
    close(fds[1]);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->calls_.push_back({what, who, why, mode});
    self->held_.push_back(fds[0]);
    return r;
  }

  void Serve() {
    for (;;) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      std::vector<pollfd> fds = {
          {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
          {stop_fd_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : held_) fds.push_back({fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // The holder closed its end: the lock is released.
        close(fds[i].fd);
        std::erase(held_, fds[i].fd);
      }
      if (fds[1].revents != 0) {
        uint64_t n = 0;
        (void)!read(stop_fd_, &n, sizeof(n));
      }
      if (stop_) return;
      while (!emits_.empty()) {
        const int sleeping = emits_.front() ? 1 : 0;
        emits_.pop_front();
        sd_bus_emit_signal(bus_, kPath, kManager, "PrepareForSleep", "b", sleeping);
      }
    }
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0), SD_BUS_VTABLE_END};

  pid_t daemon_ = -1;
  std::string address_;
  int stop_fd_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;               // guarded by mu_
  std::deque<bool> emits_;          // guarded by mu_
  std::vector<int> held_;           // guarded by mu_
  std::vector<InhibitCall> calls_;  // guarded by mu_
};

}  // namespace hvtest
