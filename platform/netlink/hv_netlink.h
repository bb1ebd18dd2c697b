#pragma once
// rtnetlink through libmnl: dumps of links, addresses and main-table routes, the few changes the
// tunnel helper makes (routes, addresses, link up, MTU) and a monitor of changes. Every call
// answers 0 or an errno value (EEXIST, ESRCH, EINVAL, ...); nothing throws. One object is one
// socket, used by one thread at a time; sockets belong to the calling thread's network
// namespace.

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct mnl_socket;

// rtm_protocol of every route we add: unused by the kernel and iproute2, so that a sweep can
// tell our routes from everyone else's.
inline constexpr uint8_t kHVRouteProtocol = 157;

struct HVNetlinkLink {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_*
  unsigned mtu = 0;
  std::string kind;  // IFLA_INFO_KIND ("tun", "veth", ...); "" when the kernel gives none
};

struct HVNetlinkAddress {
  int family = AF_INET;
  int index = 0;  // interface index
  std::string address;
  int prefix = 0;
  unsigned flags = 0;  // IFA_F_*
  int scope = RT_SCOPE_UNIVERSE;
};

struct HVNetlinkRoute {
  int family = AF_INET;
  std::string destination;  // "" with prefix 0: the default route
  int prefix = 0;
  std::string gateway;  // "" when none
  int oif = 0;          // output interface index; 0 when none
  uint32_t priority = 0;
  uint8_t protocol = RTPROT_BOOT;
  uint8_t scope = RT_SCOPE_UNIVERSE;
  uint8_t type = RTN_UNICAST;
  uint32_t table = RT_TABLE_MAIN;
  std::string prefsrc;  // "" when none
};

class HVNetlink {
 public:
  HVNetlink();
  ~HVNetlink();
  HVNetlink(const HVNetlink&) = delete;
  HVNetlink& operator=(const HVNetlink&) = delete;

  // 0 when the socket opened, else why not (every call then answers it).
  int error() const { return error_; }

  int dumpLinks(std::vector<HVNetlinkLink>* out);
  // Addresses of one family (AF_UNSPEC: both).
  int dumpAddresses(int family, std::vector<HVNetlinkAddress>* out);
  // Routes of the main table of one family (AF_UNSPEC: IPv4 and IPv6), cloned ones left out.
  int dumpRoutes(int family, std::vector<HVNetlinkRoute>* out);

  // Adds the route; EEXIST when the kernel holds one with the same key.
  int addRoute(const HVNetlinkRoute& route);
  // Deletes the route that matches the given fields (the kernel ignores a protocol of 0 and a
  // scope of RT_SCOPE_NOWHERE when matching); ESRCH when there is none.
  int deleteRoute(const HVNetlinkRoute& route);
  // address.flags go into IFA_FLAGS; IPv4 sets IFA_LOCAL to the address too, IPv6 gets
  // infinite lifetimes.
  int addAddress(const HVNetlinkAddress& address);
  int deleteAddress(const HVNetlinkAddress& address);
  int setLinkUp(int index, bool up);
  int setLinkMtu(int index, unsigned mtu);

 private:
  struct Sink;
  int request(void* message, Sink* sink);
  // A dump request of type whose header (header_size bytes) fill sets up; asked again while
  // the kernel reports it changed underway, after restart.
  int dump(uint16_t type, size_t header_size, const std::function<void(void* header)>& fill,
           const std::function<void()>& restart,
           const std::function<void(const struct nlmsghdr*)>& on_message);
  // A change request of type with flags beside request and ack; fill adds its body and
  // answers false (EINVAL, nothing sent) when the request's values do not fit.
  int change(uint16_t type, uint16_t flags, const std::function<bool(struct nlmsghdr*)>& fill);

  mnl_socket* nl_ = nullptr;
  int error_ = 0;
  unsigned portid_ = 0;
  unsigned seq_ = 0;
};

// A socket subscribed to link, address and route changes of both families. Watch fd() for
// reading and call drain() when it is readable.
class HVNetlinkMonitor {
 public:
  HVNetlinkMonitor();
  ~HVNetlinkMonitor();
  HVNetlinkMonitor(const HVNetlinkMonitor&) = delete;
  HVNetlinkMonitor& operator=(const HVNetlinkMonitor&) = delete;

  int error() const { return error_; }
  int fd() const;
  // Reads what waits without blocking; the number of change messages read (a lost batch, when
  // the socket overflowed, counts as one).
  int drain();

 private:
  mnl_socket* nl_ = nullptr;
  int error_ = 0;
};
