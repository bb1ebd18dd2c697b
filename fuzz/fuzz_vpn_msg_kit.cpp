// fuzz-link: hv_client_models
// The service-definition text parsers: exception lists, port tables, server name / address
// list / type-port triples, subnets and group id lists. The input is split at NUL bytes into
// the texts each parser takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/models/hv_service_info.h"
#include "client/models/hv_vpn_msg_kit.h"

namespace {

std::vector<std::string> Parts(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  parts.resize(4);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = Parts(data, size);

  const HVIPPool4::RangeList ranges = HVVPNMsgKit::blockingBlackListFromString(p[0]);
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Merged: sorted and apart.
    if (ranges[i - 1]->end() >= ranges[i]->start()) abort();
  }
  (void)HVVPNMsgKit::blockingBlackListFromStringSplitter(p[0], p[1]);

  for (bool nc : {false, true}) {
    const std::vector<HVPortRange> ports = HVVPNMsgKit::servicePortFromStringIsNC(p[0], nc);
    for (size_t i = 0; i < ports.size(); ++i) {
      if (ports[i].from() > ports[i].to() || ports[i].to() == 0) abort();
      if (i > 0 && ports[i - 1].proto() == ports[i].proto() &&
          ports[i - 1].to() + 1 >= ports[i].from()) {
        abort();
      }
    }
  }

  for (int64_t access : {0, 1, 2}) {
    const HVJSON info =
        HVVPNMsgKit::parseServernameServeripTypeportAccess(p[0], p[1], p[2], access);
    HVServiceInfo service;
    service.setAddressInfo(info);
  }
  (void)HVVPNMsgKit::parseSubnetMask(p[0], p[1]);
  for (int64_t id : HVServiceInfo::groupIDsFromString(p[3])) {
    if (id <= 0) abort();
  }
  return 0;
}
