#include "core/engine/hv_run_loop.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"

namespace {

void OnEventLog(int severity, const char* msg) {
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[runloop] Received event log: [%d]%s", severity,
             msg != nullptr ? msg : "");
}

// A timer that only reports that it fired; the core arms none of its own.
[[maybe_unused]] void OnEventTimerCB(evutil_socket_t, short, void*) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[runloop] Received a timer event");
}

void OnEventFatal(int err) {
  HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS, "[runloop] received event fatal: err=%d", err);
}

// A bulk stream's reads fill buffers of up to a few hundred KiB that are freed once written on.
// Handed back to the system after each write (the allocator's default), every read faults in
// fresh pages and 16 streams move less than one; kept (up to 32 MiB), they are reused warm.
void KeepBufferMemory() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

void IgnoreSigPipe() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "HVRunLoop:Run() ignore SIGPIPE failed: %s",
               HVSystem::ErrorText(0));
  }
}

void SeedRandom() {
  char seed[64];
  snprintf(seed, sizeof(seed), "HVRunLoop-entropy-%llu",
           static_cast<unsigned long long>(HVSystem::NowMills()));
  RAND_seed(seed, static_cast<int>(strlen(seed)));
}

}  // namespace

HVRunLoop::HVRunLoop() : HVThread("HVRunLoop", false, 0) {}

HVRunLoop::~HVRunLoop() {
  Control(HV_RUNLOOP_STOP);
  Stop();
  FreeEvents();
}

void HVRunLoop::FreeEvents() {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[runloop] Free the event objects");
  {
    std::lock_guard<std::mutex> lock(control_mu_);
    if (control_event != nullptr) {
      event_free(control_event);
      control_event = nullptr;
    }
  }
  if (dns_base != nullptr) {
    evdns_base_free(dns_base, 0);
    dns_base = nullptr;
  }
  if (base != nullptr) {
    event_base_free(base);
    base = nullptr;
  }
}

bool HVRunLoop::InitBase() {
  HVThreadReaper::Detach();
  FreeEvents();
  event_base* made = event_base_new();
  if (made == nullptr) {
    HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS, "[runloop] Open event base failed");
    HVThreadReaper::Detach();
    return false;
  }
  base = made;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[runloop][run] Initializing LibEvent DNS-Base");
  dns_base = evdns_base_new(base, 0);
  if (dns_base != nullptr) {
    evdns_base_set_option(dns_base, "timeout", "0.3");
    evdns_base_set_option(dns_base, "max-timeouts", "5");
    evdns_base_set_option(dns_base, "initial-probe-timeout", "0.5");
    evdns_base_set_option(dns_base, "attempts", "2");
    evdns_base_set_option(dns_base, "max-inflight", "3");
    evdns_base_set_option(dns_base, "randomize-case", "0");
  }
  return true;
}

void HVRunLoop::MakeControlEvent() {
  std::lock_guard<std::mutex> lock(control_mu_);
  if (control_event != nullptr) return;
  control_event = event_new(base, -1, EV_READ | EV_PERSIST, OnEventCtrlCB, this);
  if (control_event != nullptr) event_add(control_event, nullptr);
}

void HVRunLoop::Run() {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[runloop] The runloop is running");
  HVTapDock::MarkCoreThread();
  usleep(5000);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[runloop][run] Initializing OpenSSL");
  SeedRandom();
  static std::once_flag client_ctx_once;
  std::call_once(client_ctx_once, [] { (void)hv_ssl_client_ctx(0); });
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[runloop][run] Initializing LibEvent");
  IgnoreSigPipe();
  KeepBufferMemory();
  evthread_use_pthreads();
  event_set_log_callback(OnEventLog);
  event_set_fatal_callback(OnEventFatal);
  if (!InitBase()) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[runloop] The runloop is stoped");
    HVAutoLock lock(&mutex_);
    running_ = false;
    return;
  }
  is_running.store(1);
  bool reuse = false;
  while (IsRunning() && base != nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[runloop][run] Opening Dock");
    usleep(1000);
    // The control event exists before the dock opens: once the port is known, a suspend or stop
    // sent at once must be queued, not dropped as having come before the loop was ready.
    MakeControlEvent();
    HVTapDock::Open(base, dns_base, reuse);
    HVThreadReaper::Attach(base);
    {
      // Codes that arrived while the dock was being replaced are handled now, in order.
      std::lock_guard<std::mutex> lock(control_mu_);
      if (!control_queue_.empty() && control_event != nullptr) {
        event_active(control_event, static_cast<short>(control_queue_.front()), 0);
      }
    }
    // A stop sent before the control event existed was not delivered; its flag says so.
    if (!IsRunning()) break;
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[runloop] RunLoop is ready");
    const int rc = event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
    const bool broken = event_base_got_break(base) != 0;
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[runloop] RunLoop is broken %s: event_base_loop=%d, event_base_got_exit=%d",
               broken ? "" : "*unexpected*", rc, event_base_got_exit(base));
    // After a resume (a break) the dock is replaced; after a return by itself it is reopened.
    reuse = !broken;
  }
  HVTapDock::Destroy();
  // The buffered events that the close freed finish in deferred callbacks of the loop: they
  // run now, or they would be lost with the base.
  for (int pass = 0; pass < 4; ++pass) event_base_loop(base, EVLOOP_NONBLOCK);
  HVThreadReaper::Detach();
  FreeEvents();
  is_running.store(0);
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[runloop] The runloop is stoped");
}

void HVRunLoop::Control(uint32_t code) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[runloop] Performing control: cmd=%04X", code);
  if (code == HV_RUNLOOP_STOP) {
    HVAutoLock lock(&mutex_);
    running_ = false;
  }
  std::lock_guard<std::mutex> lock(control_mu_);
  if (control_event == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[runloop] The control %04X came before the runloop was ready, not delivered", code);
    return;
  }
  control_queue_.push_back(code);
  event_active(control_event, static_cast<short>(code), 0);
}

bool HVRunLoop::Perform(uint32_t code) {
  if ((code & HV_RUNLOOP_RESUME) != 0) {
    if (base != nullptr) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s event_base_loopbreak1", "OnEventCtrlCB");
      event_base_loopbreak(base);
      return true;
    }
  } else if ((code & HV_RUNLOOP_SUSPEND) != 0) {
    HVTapDock::Destroy();
  } else if ((code & HV_RUNLOOP_STOP) != 0) {
    {
      HVAutoLock lock(&mutex_);
      running_ = false;
    }
    if (base != nullptr) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s event_base_loopbreak2", "OnEventCtrlCB");
      event_base_loopbreak(base);
      return true;
    }
  }
  return false;
}

void HVRunLoop::OnEventCtrlCB(evutil_socket_t fd, short what, void* arg) {
  auto* loop = static_cast<HVRunLoop*>(arg);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[runloop] Received control event: fd=%d what=%04x arg=%p", int(fd),
             unsigned(what) & 0xFFFF, arg);
  while (true) {
    uint32_t code;
    {
      std::lock_guard<std::mutex> lock(loop->control_mu_);
      if (loop->control_queue_.empty()) return;
      code = loop->control_queue_.front();
      loop->control_queue_.pop_front();
    }
    // A break ends the draining: what follows waits for the next loop (and its dock).
    if (loop->Perform(code)) return;
  }
}
