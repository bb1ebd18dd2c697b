/*
 * Watches logind's PrepareForSleep signal and holds a "delay" sleep inhibitor, with all bus work
 * done on one dedicated thread. Callers on other threads only change want_lock, retry and stop
 * under mu and then bump the eventfd. The bus thread's Serve loop calls Reconcile to take or drop
 * the lock, dispatches bus messages (which run the handler), then polls the bus descriptor and the
 * eventfd. start opens the bus on that thread and blocks on a promise until Open reports. The
 * destructor stops and joins the thread before it closes the lock and frees the bus.
 */
#include "platform/dbus/hv_logind.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Guarded by g_address_mu; empty selects the system bus in Open. start reads it once, so a change
// affects only later starts.
std::mutex g_address_mu;
std::string g_address;

}  // namespace

struct HVLogindSleep::State {
  Handler handler;
  // Each Wake adds 1 to the counter; Serve reads it back to zero so poll does not report it again.
  int wake_fd = -1;
  std::thread thread;

  mutable std::mutex mu;
  bool want_lock = true;  // guarded by mu
  bool retry = false;     // guarded by mu: a take after a refusal asks again
  bool stop = false;      // guarded by mu
  std::string error;      // guarded by mu
  // Mirrors lock_fd >= 0 so holdsDelayLock can read it without taking mu.
  std::atomic<bool> holds{false};

  // Bus thread only.
  sd_bus* bus = nullptr;
  sd_bus_slot* match = nullptr;
  int lock_fd = -1;
  // Set when Inhibit fails, so Reconcile does not call it again on every loop pass; cleared by a
  // take (via retry) or a release.
  bool refused = false;

  void SetError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    error = text;
  }
  void Wake() const {
    const uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof(one));
  }

  // Runs inside sd_bus_process on the bus thread; a message that does not read as a boolean is
  // dropped without calling the handler.
  static int OnPrepareForSleep(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<State*>(data);
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    if (self->handler) self->handler(sleeping != 0);
    return 0;
  }

  // Returns a negative errno on failure. The match is registered here, on the thread that will
  // serve the bus.
  int Open(const std::string& address) {
    int r = 0;
    if (address.empty()) {
      r = sd_bus_open_system(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
      // Makes sd_bus_start act as a bus client rather than a direct peer connection.
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) return r;
    return sd_bus_match_signal(bus, &match, kLogin1, kLogin1Path, kManager, "PrepareForSleep",
                               &State::OnPrepareForSleep, this);
  }

  void TakeLock() {
    sd_bus_error error_out = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kLogin1, kLogin1Path, kManager, "Inhibit", &error_out, &reply,
                               "ssss", "sleep", kWho, kWhy, "delay");
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The reply owns its descriptor: keep a copy of our own.
    if (r >= 0) {
      // The copy is the lowest free descriptor at 3 or above; closing it in ReleaseLock is what
      // lets logind proceed with sleep.
      lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (lock_fd < 0) r = -errno;
    }
    if (r < 0) {
      // Prefers logind's own error text and falls back to the errno text.
      SetError(std::string("Inhibit: ") +
               (error_out.message != nullptr ? error_out.message : strerror(-r)));
      refused = true;
    }
    sd_bus_error_free(&error_out);
    sd_bus_message_unref(reply);
    holds.store(lock_fd >= 0);
  }

  void ReleaseLock() {
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = -1;
    holds.store(false);
  }

  // Brings the lock to what was asked for; false once asked to stop.
  bool Reconcile() {
    bool want = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stop) return false;
      want = want_lock;
      if (retry) refused = false;
      retry = false;
    }
    // want_lock starts true, so the first pass after start takes the lock with no call to
    // takeDelayLock.
    if (want && lock_fd < 0 && !refused) TakeLock();
    if (!want) {
      ReleaseLock();
      refused = false;
    }
    return true;
  }

  void Serve() {
    while (Reconcile()) {
      int r = 0;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        // The bus went away: nothing more will be heard.
        SetError(std::string("bus: ") + strerror(-r));
        ReleaseLock();
        return;
      }
      // until is in microseconds on CLOCK_MONOTONIC. Example: 1500 us left gives (1500+999)/1000 =
      // 2 ms; a deadline already passed gives 0; any wait is capped at 60 s.
      uint64_t until = UINT64_MAX;
      int timeout = -1;
      if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_us =
            static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeout = until <= now_us
                      ? 0
                      : static_cast<int>(std::min<uint64_t>((until - now_us + 999) / 1000, 60000));
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {wake_fd, POLLIN, 0}};
      // Any poll failure other than EINTR ends the thread; the lock then stays held until the
      // destructor releases it.
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        (void)!read(wake_fd, &count, sizeof(count));
      }
    }
  }
};

void HVLogindSleep::setSystemBusAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_address_mu);
  g_address = address;
}

std::string HVLogindSleep::systemBusAddress() {
  std::lock_guard<std::mutex> lock(g_address_mu);
  return g_address;
}

HVLogindSleep::HVLogindSleep(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Stop, wake and join come first, so the bus thread has finished before this thread closes the
// lock and the bus.
HVLogindSleep::~HVLogindSleep() {
  if (state_->thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stop = true;
    }
    state_->Wake();
    state_->thread.join();
  }
  state_->ReleaseLock();
  sd_bus_slot_unref(state_->match);
  if (state_->bus != nullptr) sd_bus_flush_close_unref(state_->bus);
  if (state_->wake_fd >= 0) close(state_->wake_fd);
}

bool HVLogindSleep::start(std::string* error) {
  if (state_->thread.joinable()) return true;
  std::promise<int> opened;
  std::future<int> result = opened.get_future();
  const std::string address = systemBusAddress();
  State* s = state_.get();
  // The bus is made and used on the one thread that serves it.
  state_->thread = std::thread([s, address, opened = std::move(opened)]() mutable {
    const int r = s->Open(address);
    opened.set_value(r);
    if (r >= 0) s->Serve();
  });
  // Blocks until Open has finished on the new thread.
  const int r = result.get();
  if (r < 0) {
    state_->thread.join();
    const std::string text = std::string("system bus: ") + strerror(-r);
    state_->SetError(text);
    if (error != nullptr) *error = text;
    return false;
  }
  return true;
}

void HVLogindSleep::takeDelayLock() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->want_lock = true;
    // retry makes Reconcile clear refused, so a lock logind refused is requested again.
    state_->retry = true;
  }
  state_->Wake();
}

void HVLogindSleep::releaseDelayLock() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->want_lock = false;
  }
  state_->Wake();
}

bool HVLogindSleep::holdsDelayLock() const {
  return state_->holds.load();
}

std::string HVLogindSleep::lastError() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->error;
}
