/*
 * Implements the tunnel system on Linux. Opening a device goes to the TUN helper. Each address,
 * MTU or link-state change first resolves the interface name to its index, then opens a fresh
 * netlink connection for that one request and returns its error. Failures before any request are
 * reported as errno values: ENODEV when the name does not resolve, EAFNOSUPPORT for a family other
 * than AF_INET or AF_INET6, or the error the netlink connection had when it opened.
 */
#include "helper/provider/hvx_tun_system.h"

#include <linux/if_addr.h>
#include <net/if.h>

#include <cerrno>
#include <vector>

#include "platform/netlink/hv_netlink.h"
#include "platform/tun/hv_tun.h"

namespace {

class LinuxTunSystem : public HVXTunSystem {
 public:
  int openDevice(std::string* name) override { return hv_tun_open(name); }

  int addAddress(const std::string& ifname, int family, const std::string& address) override {
    return ChangeAddress(ifname, family, address, true);
  }

  int deleteAddress(const std::string& ifname, int family, const std::string& address) override {
    return ChangeAddress(ifname, family, address, false);
  }

  int setMtu(const std::string& ifname, unsigned mtu) override {
    const int index = Index(ifname);
    // if_nametoindex gives 0 for a name that does not exist, and Index gives 0 for a malformed
    // name; both become ENODEV.
    if (index <= 0) return ENODEV;
    HVNetlink netlink;
    return netlink.error() != 0 ? netlink.error() : netlink.setLinkMtu(index, mtu);
  }

  int setUp(const std::string& ifname) override {
    const int index = Index(ifname);
    if (index <= 0) return ENODEV;
    HVNetlink netlink;
    return netlink.error() != 0 ? netlink.error() : netlink.setLinkUp(index, true);
  }

  bool isTunLink(const std::string& ifname) override {
    HVNetlink netlink;
    std::vector<HVNetlinkLink> links;
    if (netlink.error() != 0 || netlink.dumpLinks(&links) != 0) return false;
    for (const HVNetlinkLink& link : links) {
      // The first link with that name decides the answer. A link that exists but is of another
      // kind answers false, just like a missing link or a failed dump.
      if (link.name == ifname) return link.kind == "tun";
    }
    return false;
  }

 private:
  static int Index(const std::string& ifname) {
    // IFNAMSIZ counts the terminating zero, so a name of IFNAMSIZ characters or more can never
    // name an interface and is rejected before the lookup.
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) return 0;
    return static_cast<int>(if_nametoindex(ifname.c_str()));
  }

  static int ChangeAddress(const std::string& ifname, int family, const std::string& address,
                           bool add) {
    if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
    const int index = Index(ifname);
    if (index <= 0) return ENODEV;
    HVNetlinkAddress a;
    a.family = family;
    a.index = index;
    a.address = address;
    // A host prefix, /32 or /128. Adding and deleting build the same record, so a delete matches
    // what the add created.
    a.prefix = family == AF_INET ? 32 : 128;
    // IPv6 addresses skip duplicate detection, so they are usable at once.
    a.flags = family == AF_INET6 ? IFA_F_NODAD : 0;
    HVNetlink netlink;
    if (netlink.error() != 0) return netlink.error();
    return add ? netlink.addAddress(a) : netlink.deleteAddress(a);
  }
};

}  // namespace

std::shared_ptr<HVXTunSystem> HVXTunSystem::linuxSystem() {
  return std::make_shared<LinuxTunSystem>();
}
