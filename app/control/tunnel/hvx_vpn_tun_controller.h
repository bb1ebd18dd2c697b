#pragma once
// The application's tunnel controller. For now its operations only log what they were asked:
// the helper is driven from here once the session brings a tunnel up.

#include <memory>

class HVXVPNTunController {
 public:
  virtual ~HVXVPNTunController() = default;
  // The process's controller. Any thread.
  static std::shared_ptr<HVXVPNTunController> sharedController();
  // Removes what a tunnel of an earlier session may have left behind. Any thread.
  static void cleanup();

  virtual void start();
  virtual void stop();
};
