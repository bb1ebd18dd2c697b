/*
 * Encodes the full-tunnel handshake request as TLV and decodes the gateway's reply into tunnel
 * settings: addresses, resolvers, routes and the DNS suffix. The reply is read strictly in wire
 * order, with each read moving the packet's cursor, so skipping or reordering a read misparses
 * every field after it. With a logged-in session, ParseReply also pushes the tunnel addresses and
 * resolvers into the session's NC state. BuildRoutes then derives include and exclude routes, and
 * BuildExcludeIPTable gathers the gateway, bypass, resolver and system DNS addresses kept out of
 * the tunnel. dns_, peer_ and the gateway_ip strings carry state between these steps.
 */
#include "core/login/hv_vpn_msg_nctunnel.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_string.h"

namespace {

// One text value into a cleared buffer of max + 1 bytes: missing or overrunning values read as
// empty, longer ones are cut to max.
std::string ReadText(HVTLVMsgPacket& packet, size_t max) {
  // The buffer starts zeroed, so whatever GetString leaves unwritten still reads as a terminated
  // string.
  char buf[HV_NCTUNNEL_TEXT_MAX + 1] = {};
  // max is clamped to HV_NCTUNNEL_TEXT_MAX, so a caller's larger limit can never reach past the
  // buffer.
  packet.GetString(buf, max < HV_NCTUNNEL_TEXT_MAX ? max : HV_NCTUNNEL_TEXT_MAX);
  return buf;
}

uint32_t ReadNumber(HVTLVMsgPacket& packet) {
  // v starts at 0, so a number GetU32 leaves unwritten reads as 0.
  uint32_t v = 0;
  packet.GetU32(v);
  return v;
}

// A list count from the gateway is believed only as far as the frame goes: every entry takes at
// least one word, so reading stops at the end of the frame whatever the count claims.
bool HasEntry(const HVTLVMsgPacket& packet) {
  return packet.Fits(4);
}

std::vector<std::string> ReadTextList(HVTLVMsgPacket& packet) {
  std::vector<std::string> out;
  uint32_t count = ReadNumber(packet);
  for (uint32_t i = 0; i < count && HasEntry(packet); ++i) {
    out.push_back(ReadText(packet, HV_NCTUNNEL_TEXT_MAX));
  }
  return out;
}

HVJSON ToArray(const std::vector<std::string>& list) {
  HVJSON out = HVJSON::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// A colon is the only test used to tell IPv6 text from IPv4 text.
bool HasColon(const std::string& s) {
  return s.find(':') != std::string::npos;
}

std::string Ipv4Text(uint32_t v) {
  char buf[20];
  // The value is read most significant byte first, as in the dotted helper of the user-data
  // parser.
  std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", int(v >> 24), int((v >> 16) & 0xFF),
                int((v >> 8) & 0xFF), int(v & 0xFF));
  return buf;
}

void Append(HVIPv4Table& dst, const HVIPv4Table& src) {
  dst.Ranges().insert(dst.Ranges().end(), src.Ranges().begin(), src.Ranges().end());
}
void Append(HVIPv6Table& dst, const HVIPv6Table& src) {
  dst.Ranges().insert(dst.Ranges().end(), src.Ranges().begin(), src.Ranges().end());
}

// The part of excludes that lies inside the routed addresses.
template <class Table>
void KeepInside(Table& excludes, const Table& routed) {
  Table inside = routed;
  inside.Normalize();
  Table outside = excludes;
  outside.Subtract(inside);
  outside.Normalize();
  excludes.Subtract(outside);
}

}  // namespace

void HVVPNMsgNCTunnel::BuildRequest(const HVJSON& request, HVTLVMsgPacket& packet) {
  // The wire order is username, version, a zero word, then utun_ip when the version is above 0, or
  // else another zero word. Version falls back to 1.
  packet.PutString(hv_json_get_str(request, "username"));
  const int version = hv_json_get_int(request, "version", 1);
  packet.PutU32(static_cast<uint32_t>(version));
  packet.PutU32(0);
  if (version > 0) {
    packet.PutString(hv_json_get_str(request, "utun_ip"));
  } else {
    packet.PutU32(0);
  }
}

void HVVPNMsgNCTunnel::ParseReply(HVTLVMsgPacket& packet, HVJSONObject& out) {
  const std::string ipv4 = ReadText(packet, HV_NCTUNNEL_IPV4_MAX);
  out["ip"] = ipv4;
  // The tunnel IPv4 address is reported with a fixed single-host mask.
  out["mask"] = "255.255.255.255";
  out["ipv4"] = ipv4;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s ipv4=%s", hv_pretty_func_name(__PRETTY_FUNCTION__),
             ipv4.c_str());

  // The resolver list is kept in dns_ for the session filter below and for skipping tunnel
  // resolvers in BuildExcludeIPTable.
  dns_ = ReadTextList(packet);
  std::vector<std::string> dns4;
  std::vector<std::string> dns6;
  for (const std::string& d : dns_) (HasColon(d) ? dns6 : dns4).push_back(d);
  out["dns"] = ToArray(dns_);
  out["dns4"] = ToArray(dns4);
  out["dns6"] = ToArray(dns6);
  // WINS servers are read to advance the cursor and passed on unsplit.
  out["wins"] = ToArray(ReadTextList(packet));

  std::vector<std::string> routes4;
  std::vector<std::string> routes6;
  const uint32_t route_count = ReadNumber(packet);
  // Each route is an address text followed by a mask text.
  for (uint32_t i = 0; i < route_count && HasEntry(packet); ++i) {
    const std::string addr = ReadText(packet, HV_NCTUNNEL_ROUTE_MAX);
    const std::string mask = ReadText(packet, HV_NCTUNNEL_ROUTE_MAX);
    if (HasColon(addr)) {
      routes6.push_back(addr + "/" + mask);
    } else {
      const int prefix = hv_ipv4_mask_to_prefix(hv_ipv4_pton(mask.c_str(), false));
      routes4.push_back(addr + "/" + std::to_string(prefix));
    }
  }

  char num[65];
  out["route_opt"] = std::string(hv_itoa(ReadNumber(packet), num, 10));
  const uint32_t route_auto = ReadNumber(packet);
  out["route_auto"] = std::string(hv_itoa(static_cast<int32_t>(route_auto), num, 10));
  // Routes are read in full before this check so that the cursor stays aligned. route_auto 1 then
  // discards both assign lists.
  if (route_auto == 1) {
    routes4.clear();
    routes6.clear();
  }
  out["route_assign4"] = ToArray(routes4);
  out["route_assign6"] = ToArray(routes6);

  const std::string suffix = ReadText(packet, HV_NCTUNNEL_TEXT_MAX);
  out["dns_suffix"] = suffix.empty() ? HVJSON::array() : HVJSON::array({suffix});
  // The reserved field is read only to move the cursor to the IPv6 address.
  ReadText(packet, HV_NCTUNNEL_TEXT_MAX);  // reserved
  const std::string ipv6 = ReadText(packet, HV_NCTUNNEL_IPV6_MAX);
  out["ipv6"] = ipv6;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s ipv6=%s", hv_pretty_func_name(__PRETTY_FUNCTION__),
             ipv6.c_str());

  HVSession* session = g_hv_session;
  // Without a session, or with uid 0, only the reply fields are filled in, and no route keys are
  // added.
  if (session == nullptr || session->Uid() == 0) return;
  session->NC().SetUtunAddress(ipv4.c_str(), ipv6.c_str());
  // The tunnel's own resolvers are reached through the tunnel.
  auto filter = std::make_shared<HV_SESSION_TABLES>(*session->NC().Filter());
  for (const std::string& d : dns_) {
    if (HasColon(d)) {
      filter->v6.AddRangeText(d.c_str(), nullptr);
    } else {
      filter->v4.AddRangeText(d.c_str(), nullptr);
    }
  }
  filter->v4.ToCIDR(0);
  filter->v6.ToCIDR(0);
  session->NC().SetFilter(std::move(filter));
  // BuildRoutes runs after SetFilter because, without inet blocking, its include routes are read
  // from that filter.
  BuildRoutes(out);
}

void HVVPNMsgNCTunnel::BuildRoutes(HVJSONObject& out) {
  HVSession* session = g_hv_session;
  if (session == nullptr) return;
  // peer_ is saved here because BuildExcludeIPTable chooses the gateway's family from it.
  peer_ = session->GetVpnPeerAddr().ip;
  std::string host;
  uint16_t port = 0;
  session->GetVpnServer(&host, &port, nullptr);
  out["vpn_host"] = host;
  out["vpn_port"] = std::to_string(port);

  // Only the gateway string of the peer's family is filled in, and it is reported under vpn_ip
  // plus vpn_ip6 or vpn_ip4.
  if (peer_.family == AF_INET6) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, peer_.addr.ipv6, text, sizeof(text));
    gateway_ip6_ = text;
    out["vpn_ip"] = gateway_ip6_;
    out["vpn_ip6"] = gateway_ip6_;
  } else {
    gateway_ip4_ = Ipv4Text(peer_.addr.ipv4);
    out["vpn_ip"] = gateway_ip4_;
    out["vpn_ip4"] = gateway_ip4_;
  }

  HVIPv4Table excludes4;
  HVIPv6Table excludes6;
  BuildExcludeIPTable(excludes4, excludes6);

  std::vector<std::string> includes4;
  std::vector<std::string> includes6;
  // With inet blocking, the two /1 halves of each family cover every address while staying more
  // specific than a /0 default route.
  if ((session->Flags() & HV_SESSION_FLAG_INET_BLOCKING) != 0) {
    out["inet_blocking"] = "1";
    includes4 = {"0.0.0.0/1", "128.0.0.0/1"};
    includes6 = {"::/1", "8000::/1"};
  } else {
    out["inet_blocking"] = "0";
    // Otherwise the includes are the filter's ranges, and the excludes are cut down to the part
    // inside them.
    HVSessionTablesPtr filter = session->NC().Filter();
    HVIPv4Table routed4 = filter->v4;
    HVIPv6Table routed6 = filter->v6;
    routed4.ToCIDRList(includes4);
    routed6.ToCIDRList(includes6);
    KeepInside(excludes4, routed4);
    KeepInside(excludes6, routed6);
  }

  std::vector<std::string> list4;
  std::vector<std::string> list6;
  excludes4.ToCIDRList(list4);
  excludes6.ToCIDRList(list6);
  out["route_excludes4"] = ToArray(list4);
  out["route_excludes6"] = ToArray(list6);
  out["route_includes4"] = ToArray(includes4);
  out["route_includes6"] = ToArray(includes6);
}

void HVVPNMsgNCTunnel::AddBypassText(const std::string& text, HVIPv4Table& v4, HVIPv6Table& v6) {
  size_t pos = 0;
  // Using <= lets the text after the last comma, or an empty text, be taken as an item. pos ends
  // at size + 1.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    hv_string_trim(item);
    if (item.empty()) continue;
    // A '-' separates the ends of a range; IPv6 literals hold none.
    const size_t dash = item.find('-');
    std::string start = item.substr(0, dash);
    std::string end = dash == std::string::npos ? start : item.substr(dash + 1);
    hv_string_trim(start);
    hv_string_trim(end);
    HV_IP_ADDR a{};
    HV_IP_ADDR b{};
    const int fa = hv_ip_pton(start.c_str(), &a);
    const int fb = hv_ip_pton(end.c_str(), &b);
    if (fa == 0 || fa != fb) {
      HVLogPrint(HV_LOG_WARN, HV_LOG_TAG_OPS, "[msg] skipped bypass address item: %s",
                 item.c_str());
      continue;
    }
    if (fa == AF_INET) {
      v4.AddRange(a.addr.ipv4, b.addr.ipv4);
    } else {
      v6.AddRange(a.addr.ipv6, b.addr.ipv6);
    }
  }
}

void HVVPNMsgNCTunnel::BuildExcludeIPTable(HVIPv4Table& v4, HVIPv6Table& v6) {
  if (peer_.family == AF_INET6) {
    // The gateway address goes first, so traffic to the gateway itself never enters the tunnel.
    // This depends on peer_ and gateway_ip having been set in BuildRoutes.
    v6.AddRangeText(gateway_ip6_.c_str(), nullptr);
  } else {
    v4.AddRangeText(gateway_ip4_.c_str(), nullptr);
  }
  AddBypassText(HVSettings::GetString(kHVSettingTunnelBypass, kHVTunnelBypassDefault), v4, v6);

  HVSession* session = g_hv_session;
  if (session != nullptr) {
    for (const std::string& r : session->Resolvers()) {
      HV_IP_ADDR ip{};
      const int family = hv_ip_pton(r.c_str(), &ip);
      if (family == AF_INET6) {
        // Each session resolver is added as a single address of its own family. Text that parses
        // as neither family is ignored.
        v6.AddRange(ip.addr.ipv6, nullptr);
      } else if (family == AF_INET) {
        v4.AddRange(ip.addr.ipv4, 0);
      }
    }
  }

  // The helper's request stays in `text`: by now the upload holds the handshake frame.
  if (ctx_ != nullptr && ctx_->text != nullptr && ctx_->text_len > 0) {
    HVJSON request;
    std::string error;
    std::string_view text(ctx_->text, size_t(ctx_->text_len));
    // Request text that does not parse as JSON is skipped without a message.
    if (hv_json_parse_text(request, text, error)) {
      const std::string system_dns = hv_json_get_str(request, "system_dns");
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s[%p] fund system dns: %s",
                 hv_pretty_func_name(__PRETTY_FUNCTION__), static_cast<void*>(ctx_),
                 system_dns.c_str());
      size_t pos = 0;
      while (pos <= system_dns.size()) {
        // System DNS entries are separated by any of ';', ',' or '|', and empty pieces are
        // skipped.
        size_t sep = system_dns.find_first_of(";,|", pos);
        if (sep == std::string::npos) sep = system_dns.size();
        const std::string item = system_dns.substr(pos, sep - pos);
        pos = sep + 1;
        if (item.empty()) continue;
        bool tunnel_dns = false;
        // Resolvers the tunnel handed out are not excluded, since they are reached through the
        // tunnel.
        for (const std::string& d : dns_) tunnel_dns = tunnel_dns || d == item;
        if (tunnel_dns) continue;
        if (HasColon(item)) {
          v6.AddRangeText(item.c_str(), nullptr);
        } else {
          v4.AddRangeText(item.c_str(), nullptr);
        }
      }
    }
  }

  if (session != nullptr) {
    // Blocking excludes are added only under inet blocking, while the session's bypass tables are
    // always added.
    if ((session->Flags() & HV_SESSION_FLAG_INET_BLOCKING) != 0) {
      HVSessionTablesPtr blocking = session->BlockingExcludes();
      Append(v4, blocking->v4);
      Append(v6, blocking->v6);
    }
    HVSessionTablesPtr bypass = session->Bypass();
    Append(v4, bypass->v4);
    Append(v6, bypass->v6);
  }
  // Normalize runs once after every source has been appended.
  v4.Normalize();
  v6.Normalize();
}
