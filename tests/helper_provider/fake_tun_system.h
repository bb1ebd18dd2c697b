#pragma once
// A recording stand-in for the system side of the tunnel device: the device is one end of a
// datagram socket pair (the far end is the test's), addresses land in the memory store's
// interface keys as the system would list them, and every call is written down. Header only:
// the fuzzer uses it too.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "helper/netconfig/hvx_memory_store.h"
#include "helper/provider/hvx_tun_system.h"

namespace hvtest {

class FakeTunSystem : public HVXTunSystem {
 public:
  explicit FakeTunSystem(std::shared_ptr<HVXMemoryStore> store = nullptr)
      : store_(std::move(store)) {}
  ~FakeTunSystem() override {
    if (far_ >= 0) close(far_);
  }

  int openDevice(std::string* name) override {
    const std::string n = "utun" + std::to_string(next_unit_);
    if (int err = Record("open " + n, "open"); err != 0) {
      errno = err;
      return -1;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    if (far_ >= 0) close(far_);
    far_ = sv[1];
    far_name_ = n;
    ++next_unit_;
    *name = n;
    return sv[0];
  }
  int addAddress(const std::string& ifname, int family, const std::string& address) override {
    const std::string f = family == AF_INET ? "4" : "6";
    if (int err = Record("add " + ifname + " " + f + " " + address, "add" + f); err != 0) {
      return err;
    }
    if (store_ != nullptr) {
      const std::string key = InterfaceKey(ifname, family);
      HVJSON entity = store_->copyValue(key).value_or(HVJSON{{"Addresses", HVJSON::array()}});
      entity["Addresses"].push_back(address);
      store_->seed(key, entity);
    }
    return 0;
  }
  int deleteAddress(const std::string& ifname, int family, const std::string& address) override {
    const std::string f = family == AF_INET ? "4" : "6";
    if (int err = Record("del " + ifname + " " + f + " " + address, "del"); err != 0) return err;
    if (store_ != nullptr) store_->unseed(InterfaceKey(ifname, family));
    return 0;
  }
  int setMtu(const std::string& ifname, unsigned mtu) override {
    return Record("mtu " + ifname + " " + std::to_string(mtu), "mtu");
  }
  int setUp(const std::string& ifname) override { return Record("up " + ifname, "up"); }
  // The last device counts while its descriptor is open, as a device that dies with it.
  bool isTunLink(const std::string& ifname) override {
    if (ifname == far_name_ && far_ >= 0) {
      pollfd p{far_, POLLIN, 0};
      return poll(&p, 1, 0) == 0 || (p.revents & POLLHUP) == 0;
    }
    return tun_links.count(ifname) > 0;
  }

  static std::string InterfaceKey(const std::string& ifname, int family) {
    return "State:/Network/Interface/" + ifname + (family == AF_INET ? "/IPv4" : "/IPv6");
  }

  // The test's end of the last device: one datagram per packet with its 4-byte header.
  int far() const { return far_; }
  // Closes the test's end: the device then reads its end.
  void closeFar() {
    if (far_ >= 0) close(far_);
    far_ = -1;
  }

  std::vector<std::string> ops;
  // Calls that fail, by kind ("open", "add4", "add6", "del", "mtu", "up"), with their errno.
  std::map<std::string, int> failures;
  // Other names that count as TUN devices.
  std::set<std::string> tun_links;
  // Called with each call's record before it answers.
  std::function<void(const std::string& op)> on_op;

 private:
  int Record(const std::string& op, const std::string& kind) {
    ops.push_back(op);
    if (on_op) on_op(op);
    const auto it = failures.find(kind);
    return it == failures.end() ? 0 : it->second;
  }

  std::shared_ptr<HVXMemoryStore> store_;
  int far_ = -1;
  std::string far_name_;
  int next_unit_ = 1;
};

}  // namespace hvtest
