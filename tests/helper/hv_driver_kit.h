#pragma once
// What the test drivers of the tunnel share: the real core started in this process, events out
// as JSON lines on standard output, commands in as lines on standard input, and the main queue
// they all run on.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "client/facade/hv_lib_halvar.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/runtime/hv_json.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "tests/support/hv_dock_open.h"

namespace hvdriver {

// One event line, flushed at once: the test reads them as they come.
inline void Say(const HVJSON& event) {
  const std::string line = hv_json_dump(event) + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

// Starts the core as the client does and waits until its port is open; false when it does not.
inline bool OpenCore() {
  HVLibHalvar::executeCmdParam("core_resume", "");
  return hvtest::WaitDockOpened() && HVLibHalvar::getPort() != 0;
}

// Standard input split into lines on the main queue; end runs at its end (the caller stops the
// queue there).
class StdinLines {
 public:
  void Watch(std::function<void(const std::string&)> line, std::function<void()> end) {
    line_ = std::move(line);
    end_ = std::move(end);
    watch_ = HVDispatch::main()->watchFd(STDIN_FILENO, HV_FD_READ, [this](unsigned) { Read(); });
  }
  void Close() { watch_.reset(); }

 private:
  void Read() {
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
    if (n <= 0) {
      end_();
      return;
    }
    input_.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = input_.find('\n')) != std::string::npos) {
      const std::string one = input_.substr(0, eol);
      input_.erase(0, eol + 1);
      line_(one);
    }
  }

  std::function<void(const std::string&)> line_;
  std::function<void()> end_;
  std::unique_ptr<HVQueueHandle> watch_;
  std::string input_;
};

// Runs a driver on a new main queue until it stops the queue: make(queue) builds it, its Start()
// opens the core and says "ACCEPT ...", its Stop() runs before the core's loop is freed.
template <class Make>
int RunOnMainQueue(const char* name, Make make) {
  auto queue = std::make_shared<HVEventMainQueue>();
  HVDispatch::setMain(queue);
  auto driver = make(queue);
  if (!driver->Start()) {
    fprintf(stderr, "%s: the core did not start\n", name);
    hv_run_loop_free();
    return 1;
  }
  queue->run();
  driver->Stop();
  driver.reset();
  hv_run_loop_free();
  HVDispatch::setMain(nullptr);
  return 0;
}

}  // namespace hvdriver
