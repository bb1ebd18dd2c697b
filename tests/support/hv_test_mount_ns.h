#pragma once
// Runs a function on a thread of its own in a private mount namespace, so that a root test
// can put its own files over system ones (/etc/hosts, /etc/resolv.conf, ...) without anyone
// else seeing them. Threads the function starts inherit the namespace; it ends with them.

#include <sched.h>
#include <sys/mount.h>

#include <functional>
#include <string>
#include <thread>

namespace hvtest {

// Calls fn in the private namespace and returns "" when it ran, else why it could not.
inline std::string InPrivateMountNamespace(const std::function<void()>& fn) {
  std::string error;
  std::thread([&] {
    if (unshare(CLONE_NEWNS) != 0) {
      error = "unshare(CLONE_NEWNS) failed";
      return;
    }
    // Nothing mounted here may travel back to the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error = "making / private failed";
      return;
    }
    fn();
  }).join();
  return error;
}

// Bind-mounts source over target (both must exist); false on failure.
inline bool BindOver(const std::string& source, const std::string& target) {
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace hvtest
