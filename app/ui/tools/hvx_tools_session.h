#pragma once
// What the tools window reads of the online session and the tunnel: whether a user is online,
// the user's services, the gateway, the tunnel's address and interface, and a notice when any
// of it changes. The program installs the one over its session model and tunnel controller;
// until then nobody is online.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/models/hv_user_data.h"

class HVXToolsSession {
 public:
  virtual ~HVXToolsSession() = default;

  // The session's user data has a uid above 0.
  virtual bool online() const = 0;
  // The user data's services (empty offline).
  virtual HVUserData::ServiceList services() const = 0;
  // The gateway the session logged in to ("" when none) and its port.
  virtual std::string vpnHost() const = 0;
  virtual int64_t vpnPort() const = 0;
  // The tunnel's address ("" without one) and interface name ("" when unknown).
  virtual std::string tunnelIPAddress() const = 0;
  virtual std::string tunnelIfName() const = 0;
  // Calls observer on the main thread after each change, while the returned token is held.
  virtual std::shared_ptr<void> observe(std::function<void()> observer) = 0;

  // The installed session; an offline one when none was installed. Main thread.
  static std::shared_ptr<HVXToolsSession> shared();
  // Installs session (none: the offline one again).
  static void setShared(std::shared_ptr<HVXToolsSession> session);
  // A session over the process's session model and tunnel controller, for the program to
  // install.
  static std::shared_ptr<HVXToolsSession> sessionModel();
};
