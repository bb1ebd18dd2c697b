// fuzz-link: hv_core_net
// The DNS question and answer readers on arbitrary messages, and an answer built from whatever
// question they accept.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/net/hv_net_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Caps the input at 65535 bytes, the largest size a DNS message can have, so its length fits the
  // int the parsers take.
  if (size > 65535) return 0;
  std::vector<uint8_t> msg(data, data + size);
  const int len = int(msg.size());

  HV_NET_DNS_QUESTION q{};
  HVNetDNS::ParseQueryQuestion(&q, msg.data(), len);
  HV_NET_DNS_QUESTION r{};
  HVNetDNS::ParseReplyQuestion(&r, msg.data(), len);

  char name[300];
  // Decodes a name at each of the first 64 offsets, so labels and compression pointers are read
  // from every start position.
  for (int offset = 0; offset < len && offset < 64; ++offset) {
    HVNetDNS::DecodeName(name, sizeof(name), msg.data(), offset, len);
  }
  HV_NET_DNS_ANSWER rec{};
  // Bytes 4-5 and 6-7 of the 12-byte header hold the question count and the answer count.
  if (len >= 12) {
    int count = (msg[6] << 8) | msg[7];
    int after = HVNetDNS::ParseQuestions(&r, msg.data(), (msg[4] << 8) | msg[5], 12, len);
    // Traps when the question reader reports a position past the end of the message.
    if (after > len) __builtin_trap();
    if (after >= 0) HVNetDNS::ParseAnswers(&rec, msg.data(), count, after, len);
  }

  if (q.qname[0] != '\0') {
    if (strnlen(q.qname, sizeof(q.qname)) >= sizeof(q.qname)) __builtin_trap();
    uint8_t out[HVNetDNS::kMaxMessage];
    HV_IP_ADDR addr{};
    // Query type 28 is AAAA, so it gets an IPv6 address.
    addr.family = (q.qtype == 28) ? AF_INET6 : AF_INET;
    int n = HVNetDNS::BuildDnsAnswer(out, 1, &q, &addr);
    if (n > int(sizeof(out))) __builtin_trap();
    HV_NET_DNS_QUESTION back{};
    // Reads the built answer back through the reply parser.
    HVNetDNS::ParseReplyQuestion(&back, out, n);
  }
  return 0;
}
