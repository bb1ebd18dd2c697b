// A program that links the kits and loopback clients the tunnel helper carries and nothing
// else; the link check reads what it needs at run time.
#include <cstdio>

#include "client/broker/hv_pair_peer.h"
#include "client/kits/hv_base64_kit.h"
#include "client/kits/hv_ip_kit.h"
#include "client/kits/hv_misc_kit.h"
#include "client/kits/hv_string_kit.h"
#include "platform/dispatch/hv_event_main_queue.h"

int main() {
  HVEventMainQueue queue;
  auto peer = HVPairPeer::create();
  std::printf("%s %s %u %s\n", HVMiscKit::osUUID().c_str(),
              HVBase64Kit::encodeString(std::string("probe")).c_str(),
              HVIPKit::ipv4FromString(std::string("10.0.0.1")),
              HVStringKit::sha1String(std::string("x")).c_str());
  peer->abolish();
  return 0;
}
