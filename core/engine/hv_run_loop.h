#pragma once
// The core thread "HVRunLoop": sets up the TLS and event libraries, creates the event base and
// the asynchronous DNS base, opens the tap dock on them and runs the event loop. Other threads
// steer it with three control codes.
//
// Control codes travel through a queue under control_mu_ that the core thread drains in order
// (an event that is already active only ORs new bits into its result), so that a resume and a
// suspend sent back to back are neither merged nor reordered. The control event is made once
// per Run, under the same mutex.

#include <event2/util.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/runtime/hv_thread.h"

struct event;
struct event_base;
struct evdns_base;

// Control codes.
enum : uint32_t {
  HV_RUNLOOP_RESUME = 0x100,   // break the loop; a new dock replaces the old one
  HV_RUNLOOP_SUSPEND = 0x200,  // close and delete the dock; the loop keeps running
  HV_RUNLOOP_STOP = 0x400,     // clear the running flag and break the loop
};

class HVRunLoop : public HVThread {
 public:
  HVRunLoop();
  // Stops and joins the thread, then frees the event objects.
  ~HVRunLoop() override;

  void Run() override;
  // Any thread. 0x400 first clears the running flag. Codes sent before the loop is ready are
  // not delivered (a stop still ends the thread through the flag).
  void Control(uint32_t code);
  // Frees the control event, the DNS base and the event base.
  void FreeEvents();

  std::atomic<int32_t> is_running{0};
  event_base* base = nullptr;
  event* control_event = nullptr;
  evdns_base* dns_base = nullptr;

 private:
  static void OnEventCtrlCB(evutil_socket_t fd, short what, void* arg);
  bool InitBase();
  void MakeControlEvent();
  // Performs one code; true when the loop was broken (draining stops there).
  bool Perform(uint32_t code);

  std::mutex control_mu_;
  std::deque<uint32_t> control_queue_;
};
