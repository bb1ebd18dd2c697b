// fuzz-link: hv_core_net
// Flow keys, translation, resets and the MSS rewrite on arbitrary bytes: each works on a heap copy
// of exactly the input, so any read or write past the packet is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/net/hv_net_nat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> packet(data + 1, data + size);

  HV_IP_QUINTUPLE q;
  HVNetNAT::ParseQuintuple(&q, packet.data(), packet.size(), selector % 4);

  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = (selector & 1) ? 0 : 0x3500;
  s4.sin_addr.s_addr = 0x0100000A;
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_port = (selector & 2) ? 0 : 0x3500;
  s6.sin6_addr.s6_addr[15] = 1;

  std::vector<uint8_t> copy = packet;
  HVNetNAT::IPv4Translate(copy.data(), copy.size(), (selector & 4) ? &s4 : nullptr, &s4);
  copy = packet;
  HVNetNAT::IPv6Translate(copy.data(), copy.size(), &s6, (selector & 8) ? &s6 : nullptr);

  copy = packet;
  HVNetNAT::ParseQuintuple(&q, copy.data(), copy.size(), 0);
  if (selector & 16) q.destination.ip.family = (selector & 32) ? AF_INET6 : AF_INET;
  const sockaddr* from = (q.destination.ip.family == AF_INET6)
                             ? reinterpret_cast<const sockaddr*>(&s6)
                             : reinterpret_cast<const sockaddr*>(&s4);
  size_t n = HVNetNAT::MakeTcpReset(copy.data(), copy.size(), &q, (selector & 64) ? from : nullptr,
                                    nullptr);
  if (n > copy.size()) __builtin_trap();

  copy = packet;
  HVNetNAT::OptimizeTcpMss(copy.data(), copy.size(), 1200);
  if (!packet.empty()) HVNetNAT::Checksum(packet.data(), packet.size(), selector);
  return 0;
}
