#pragma once
// Codec of the full-tunnel handshake (tag 0x01000002): the binary request body after the header
// and ticket, and the reply that becomes the tunnel JSON the tunnel helper configures itself
// from (addresses, DNS, routes into the tunnel and the addresses that always bypass it).
//
// Core thread only. Parsing with an online session updates the session: the tunnel addresses
// and the tunnel's DNS servers, which join the addresses routed into the tunnel.

#include <string>
#include <vector>

#include "core/net/hv_ip_table.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_json.h"

struct HV_TAP_CTX;
class HVTLVMsgPacket;

// Setting (HVSettings): the fixed addresses that never go into the tunnel, as comma-separated
// literals or literal ranges "start-end" (IPv4 or IPv6).
inline constexpr const char* kHVSettingTunnelBypass = "tunnel_bypass_addresses";
// Loopback, multicast, the platform operator's network and seven public resolvers.
inline constexpr const char* kHVTunnelBypassDefault =
    "127.0.0.0-127.255.255.255,224.0.0.0-239.255.255.255,17.0.0.0-17.255.255.255,"
    "8.8.8.8,8.8.4.4,1.1.1.1,1.0.0.1,114.114.114.114,223.5.5.5,223.6.6.6";

// Largest texts of the reply.
constexpr size_t HV_NCTUNNEL_IPV4_MAX = 32;
constexpr size_t HV_NCTUNNEL_ROUTE_MAX = 64;
constexpr size_t HV_NCTUNNEL_IPV6_MAX = 64;
constexpr size_t HV_NCTUNNEL_TEXT_MAX = 256;

class HVVPNMsgNCTunnel {
 public:
  explicit HVVPNMsgNCTunnel(HV_TAP_CTX* ctx) : ctx_(ctx) {}

  // Request body: user name, version, 0, then the tunnel IPv4 text (version > 0) or 0.
  static void BuildRequest(const HVJSON& request, HVTLVMsgPacket& packet);
  // Reply body (cursor after the result word) -> tunnel JSON.
  void ParseReply(HVTLVMsgPacket& packet, HVJSONObject& out);
  // Gateway address, includes and excludes of an online session.
  void BuildRoutes(HVJSONObject& out);
  // Addresses that always bypass the tunnel, normalized.
  void BuildExcludeIPTable(HVIPv4Table& v4, HVIPv6Table& v6);

  // Adds the ranges of a bypass list text ("a,b-c,..."); items that are not literals are skipped.
  static void AddBypassText(const std::string& text, HVIPv4Table& v4, HVIPv6Table& v6);

 private:
  HV_TAP_CTX* ctx_;
  std::string gateway_ip4_;
  std::string gateway_ip6_;
  HV_IP_ADDR peer_{};  // the session's gateway peer address when the routes were built
  std::vector<std::string> dns_;
};
