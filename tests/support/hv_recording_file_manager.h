/*
 * Serves a ShowItems method on the user session bus at /org/freedesktop/FileManager1 under the
 * well-known name, and keeps each call's URIs and startup ID. The constructor registers the object
 * and takes the name; only if both succeed does it start the thread that runs Serve. Serve
 * dispatches bus messages to OnShowItems until an eventfd written by the destructor wakes it. The
 * call list is shared between that thread and the test, guarded by mu_.
 */
#pragma once
// A stand-in file manager on the session bus: owns org.freedesktop.FileManager1 and records each
// ShowItems call, served by a thread of its own until it is destroyed.

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

class RecordingFileManager {
 public:
  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
  };

  RecordingFileManager() : stop_fd_(eventfd(0, EFD_CLOEXEC)) {
    sd_bus* bus = nullptr;
    // On any failure ok_ stays false and no thread starts, so the destructor has nothing to join.
    if (sd_bus_open_user(&bus) < 0) return;
    bus_ = bus;
    if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/FileManager1",
                                 "org.freedesktop.FileManager1", kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) < 0) {
      return;
    }
    ok_ = true;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingFileManager() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_fd_, &one, sizeof(one));
      thread_.join();
    }
    // The bus is released only after the join, since Serve uses bus_ until it returns.
    sd_bus_slot_unref(slot_);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    close(stop_fd_);
  }
  RecordingFileManager(const RecordingFileManager&) = delete;
  RecordingFileManager& operator=(const RecordingFileManager&) = delete;

  // True when the name is ours and calls are served.
  bool ok() const { return ok_; }
  // Returns a copy taken under mu_, because the serving thread may append while a test reads.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  static int OnShowItems(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<RecordingFileManager*>(data);
    char** uris = nullptr;
    const char* startup = nullptr;
    int r = sd_bus_message_read_strv(m, &uris);
    if (r >= 0) r = sd_bus_message_read(m, "s", &startup);
    Call call;
    // URIs are copied and freed even when reading the startup ID failed, so nothing leaks on a
    // malformed call.
    for (char** p = uris; p != nullptr && *p != nullptr; ++p) {
      call.uris.emplace_back(*p);
      free(*p);
    }
    free(uris);
    if (r < 0) return r;
    call.startup_id = startup != nullptr ? startup : "";
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->calls_.push_back(std::move(call));
    }
    return sd_bus_reply_method_return(m, "");
  }

  void Serve() {
    for (;;) {
      // Handles every queued message before sleeping: sd_bus_process returns a positive value
      // while it did work.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Stop is checked after poll, so a pending stop ends the loop even if bus events arrived at
      // the same time.
      if (fds[1].revents != 0) return;
    }
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ShowItems", "ass", "", &RecordingFileManager::OnShowItems,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  int stop_fd_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace hvtest
