#pragma once
// What the tunnel device asks of the system: a new TUN device, its addresses, MTU and link
// state, and whether an interface is a TUN device. The program uses /dev/net/tun and rtnetlink;
// tests and the fuzzer put a recording fake in its place. Families are AF_INET and AF_INET6.
// Every call answers 0 or an errno value; main thread only.

#include <memory>
#include <string>

class HVXTunSystem {
 public:
  virtual ~HVXTunSystem() = default;

  // A new device: its descriptor (the device dies with it) and its name; -1 with errno set.
  virtual int openDevice(std::string* name) = 0;
  // IPv4: address/32 with the address as its own peer; IPv6: address/128 without duplicate
  // detection and with infinite lifetimes.
  virtual int addAddress(const std::string& ifname, int family, const std::string& address) = 0;
  // Removes that address (with the prefix addAddress gives it) from the interface.
  virtual int deleteAddress(const std::string& ifname, int family, const std::string& address) = 0;
  virtual int setMtu(const std::string& ifname, unsigned mtu) = 0;
  virtual int setUp(const std::string& ifname) = 0;
  // Whether the interface exists here and is a TUN device.
  virtual bool isTunLink(const std::string& ifname) = 0;

  // /dev/net/tun and rtnetlink, in the calling thread's network namespace.
  static std::shared_ptr<HVXTunSystem> linuxSystem();
};
