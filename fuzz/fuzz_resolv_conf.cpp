// fuzz-link: hv_helper_netconfig
// The resolver file is the system's and anyone may have edited it: our block goes in and comes
// out again leaving every other byte as it was, and the servers read outside it do not change.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/netconfig/hvx_resolv_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string base = HVXResolvConf::withoutBlock(text);
  if (HVXResolvConf::withoutBlock(base) != base) abort();
  if (HVXResolvConf::systemServers(base) != HVXResolvConf::systemServers(text)) abort();
  if (!HVXResolvConf::ourServers(base).empty()) abort();

  const std::vector<std::string> servers = {"198.51.100.53", "2001:db8::53"};
  const std::string with = HVXResolvConf::withBlock(text, servers);
  if (HVXResolvConf::withoutBlock(with) != base) abort();
  if (HVXResolvConf::ourServers(with) != servers) abort();
  if (HVXResolvConf::systemServers(with) != HVXResolvConf::systemServers(text)) abort();
  if (HVXResolvConf::withBlock(with, servers) != with) abort();
  return 0;
}
