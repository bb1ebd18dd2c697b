// What the broker takes from the gateway's replies, the session it hands to the engine, and
// the conversions of services and host bindings on the way.

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <set>
#include <string>

#include "core/engine/hv_engine_hooks.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_broker.h"
#include "core/login/hv_broker_entry.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_string_list.h"
#include "core/runtime/hv_system.h"

namespace {

// Room for the hardware addresses of 64 interfaces (18 bytes each).
constexpr size_t kMacBuffer = 18 * 64;

// Session bodies carry flags as the texts "1" and "0".
const char* Flag(bool on) {
  return on ? "1" : "0";
}

// A member of the reply's data copied as it stands, when it is there.
void Copy(HVJSONObject& body, const char* key, const HVJSON& data, const char* from) {
  // A member that is absent is left out of the body rather than written as null.
  if (const HVJSON* value = hv_json_find(data, from)) body[key] = *value;
}

// The address is converted to network order because inet_ntop reads an in_addr in that order.
std::string Dotted(uint32_t host_order) {
  in_addr addr{htonl(host_order)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof(text));
  return text;
}

// "address/mask" (a prefix length or a dotted mask) -> the address and "first-last".
bool MaskRange(const std::string& hostname, std::string* address, std::string* range) {
  const size_t slash = hostname.find('/');
  if (slash == std::string::npos) return false;
  const std::string ip = hostname.substr(0, slash);
  const std::string mask_text = hostname.substr(slash + 1);
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1 || mask_text.empty()) return false;
  uint32_t mask = 0;
  if (hv_str_is_digits(mask_text.c_str()) && mask_text.size() <= 2) {
    const int bits = std::stoi(mask_text);
    if (bits > 32) return false;
    // A prefix of 0 is handled on its own, because shifting a 32-bit value by 32 is undefined.
    mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  } else {
    in_addr dotted{};
    if (inet_pton(AF_INET, mask_text.c_str(), &dotted) != 1) return false;
    mask = ntohl(dotted.s_addr);
  }
  const uint32_t value = ntohl(addr.s_addr);
  *address = ip;
  *range = Dotted(value & mask) + "-" + Dotted(value | ~mask);
  return true;
}

// One core command: in place on the core thread, else over the core port's control path.
int Command(const char* name, const HVJSONObject& params) {
  const std::string json = hv_json_dump(HVJSON(params));
  std::string out;
  // On the core thread the interpreter's result is returned as it stands. Otherwise the reply's
  // "errcode" is the result, and kHVBrokerFailed is returned when the exchange fails or the reply
  // carries no "errcode".
  if (hv_engine_on_core_thread()) return hv_engine_cmd_execute(out, name, json.c_str());
  if (HVBrokerEntry::Control(out, name, json.c_str(), 0) != 0) return kHVBrokerFailed;
  HVJSON reply;
  std::string error;
  hv_json_parse_text(reply, out, error);
  return hv_json_find(reply, "errcode") != nullptr
             ? hv_json_get_int(reply, "errcode", kHVBrokerFailed)
             : kHVBrokerFailed;
}

}  // namespace

int HVBroker::OnPortalReply(const HVJSON& reply) {
  const HVJSON& servers = hv_json_get_arr(hv_json_get_obj(reply, "data"), "authsvrs");
  // A reply without "data" or without "authsvrs" yields an empty list, which means the host is not
  // taken for a gateway.
  if (servers.empty()) return static_cast<int>(HV_ERR_NOT_GATEWAY);
  // The first server is the default. With a name given, the first server matching by id (when one
  // is set) or by name, ignoring case, is chosen instead; if none matches, the first server stays.
  const HVJSON* chosen = &servers.front();
  if (!auth_name.empty()) {
    for (const HVJSON& server : servers) {
      const bool same_id = auth_id != 0 && hv_json_get_uint(server, "auth_id") == auth_id;
      if (same_id ||
          strcasecmp(hv_json_get_str(server, "auth_name").c_str(), auth_name.c_str()) == 0) {
        chosen = &server;
        break;
      }
    }
  }
  // The chosen server's fields overwrite the broker's, so auth_name takes the gateway's spelling.
  auth_id = hv_json_get_uint(*chosen, "auth_id");
  auth_name = hv_json_get_str(*chosen, "auth_name");
  auth_sub_id = hv_json_get_uint(*chosen, "auth_sub_id");
  auth_sub_type = hv_json_get_uint(*chosen, "auth_sub_type");
  logger_.Trace("Login routine is using the AuthServer: id=%d, subid=%d, name=%s", int(auth_id),
                int(auth_sub_id), auth_name.c_str());
  return 0;
}

int HVBroker::OnAuthReply(const HVJSON& reply) {
  const HVJSON& data = hv_json_get_obj(reply, "data");
  ticket = hv_json_get_str(data, "ticket");
  // Missing members read as empty or 0; a uid of 0 then makes the authentication fail in
  // Authenticate.
  uid = hv_json_get_uint(data, "uid");
  eid = hv_json_get_uint(data, "eid");
  login_json = hv_json_get_str(data, "login_json");
  return 0;
}

int HVBroker::OnUserDataReply(const HVJSON& reply) {
  const HVJSON& data = hv_json_get_obj(reply, "data");
  if (hv_json_get_int(data, "hostbind_needs") != 0) {
    logger_.Trace("Login routine needs HostBindinds");
    // One round: a gateway that asks again after it would be asked for ever.
    if (hostbind_rounds_ >= 1) {
      logger_.Info("The gateway asks for host bindings again after binding: login ends");
      return kHVBrokerFailed;
    }
    ++hostbind_rounds_;
    // On the core thread the binding request is only started, and OnResponse asks for the user
    // data again when its reply arrives. If no request could start, bind_pending_ is cleared
    // again.
    if (hv_engine_on_core_thread()) {
      // The user data is asked for again once the binding's reply is in (OnResponse).
      bind_pending_ = true;
      const int rc = SacBindHost();
      if (rc != 0) bind_pending_ = false;
      return rc;
    }
    const int rc = SacBindHost();
    // Off the core thread the binding completes here. The user data is then requested again, which
    // re-enters this method with hostbind_rounds_ already at 1.
    return rc != 0 ? rc : SacGetUserdata();
  }
  // In a ticket login the uid and username come from the user data; otherwise they stay as the
  // authentication reply set them.
  if (mode) {
    uid = hv_json_get_uint(data, "uid");
    username = hv_json_get_str(data, "username");
  }
  eid = hv_json_get_uint(data, "eid");
  // The engine would take a user id of 0 for a logout.
  if (uid == 0) {
    logger_.Info("The user data names no user: login ends");
    return kHVBrokerFailed;
  }
  HVJSONObject text = data.get_ref<const HVJSONObject&>();
  // The stored user data is the reply's data with these members overwritten as texts; a vpn_port
  // of 443 is stored as "443".
  text["vpn_host"] = vpn_host;
  text["vpn_port"] = std::to_string(vpn_port);
  text["uid"] = std::to_string(uid);
  text["username"] = username;
  text["ticket"] = ticket;
  userdata = hv_json_dump(HVJSON(std::move(text)));

  HVJSONObject body = SessionUser();
  body["login_json"] = login_json;
  Copy(body, "tunnel_block_tlv", data, "tunnel_block_tlv");
  Copy(body, "sslsmx_enable", data, "sslsmx_enable");
  Copy(body, "sslsmx_alg_cipher", data, "sslsmx_alg_cipher");
  // The gateway's "inet_blocking" is handed to the session as "inet_blocking_enable".
  Copy(body, "inet_blocking_enable", data, "inet_blocking");
  Copy(body, "inet_blocking_excludes", data, "inet_blocking_excludes");
  body["service"] = ConvertServices(hv_json_get_arr(data, "services"));
  body["hosts"] = hv_json_get_arr(data, "iphosts");
  body["agent_mode"] = "0";
  body["smail_mapping"] = Flag(smail_agent);
  Copy(body, "policy", data, "policy");
  HVJSONObject proxy;
  // Every proxy flag is written as "1" or "0" under the session's names, including "no_hook",
  // which a login never sets.
  for (const HV_BROKER_PROXY_FLAG& flag : kHVBrokerProxyFlags) {
    proxy[flag.name] = Flag((proxy_options & flag.bit) != 0);
  }
  proxy["authen_user"] = proxy_user;
  proxy["authen_pass"] = proxy_password;
  body["proxy_option"] = std::move(proxy);
  return SetSession(body);
}

int HVBroker::OnAgentLoginReply(const HVJSON& reply) {
  const HVJSON& data = hv_json_get_obj(reply, "data");
  // An agent login keeps the reply's data whole as the user data, with no members added.
  userdata = hv_json_dump(data);
  ticket = hv_json_get_str(data, "ticket");
  uid = hv_json_get_uint(data, "uid");
  eid = hv_json_get_uint(data, "eid");
  HVJSONObject body = SessionUser();
  // An agent session gets fixed values instead of copying these members from the reply.
  body["tunnel_block_tlv"] = "0";
  body["sslsmx_enable"] = "0";
  body["inet_blocking_enable"] = "0";
  body["inet_blocking_excludes"] = "";
  body["loadbalance"] = "0";
  body["agent_mode"] = "1";
  body["service"] = ConvertServices(hv_json_get_arr(data, "services"));
  body["hosts"] = hv_json_get_arr(data, "iphosts");
  return SetSession(body);
}

HVJSONObject HVBroker::SessionUser() const {
  HVJSONObject body;
  // The numbers are written as decimal text.
  body["uid"] = std::to_string(uid);
  body["eid"] = std::to_string(eid);
  body["auth_type"] = std::to_string(auth_sub_type);
  body["username"] = username;
  body["ticket"] = ticket;
  body["net_hook_enable"] = "0";
  return body;
}

int HVBroker::SetSession(const HVJSONObject& body) {
  HVJSONObject vpn;
  vpn["vpn_host"] = vpn_host;
  vpn["vpn_port"] = std::to_string(vpn_port);
  vpn["vpn_sni"] = vpn_sni;
  // A session the engine did not take is no login.
  const int rc = Command("session_set_vpn", vpn);
  return rc != 0 ? rc : Command("session_set_userdata", body);
}

HVJSONArray HVBroker::ConvertServices(const HVJSON& services) {
  HVJSONArray out;
  // Anything other than an array gives an empty list.
  if (!services.is_array()) return out;
  for (const HVJSON& service : services) {
    // Entries that are not objects pass through unchanged.
    if (!service.is_object()) {
      out.push_back(service);
      continue;
    }
    HVJSON copy = service;
    HVJSONObject& fields = copy.get_ref<HVJSONObject&>();
    const std::string hostname = hv_json_get_str(service, "hostname");
    std::string address;
    std::string range;
    const size_t at = hostname.find('@');
    // The "any" prefix is matched ignoring case and is checked first, so it wins over a mask or an
    // "@".
    if (strncasecmp(hostname.c_str(), "any", 3) == 0) {
      fields["ip"] = "0.0.0.0-255.255.255.255";
    } else if (hv_json_get_int(service, "access") == 1 && MaskRange(hostname, &address, &range)) {
      fields["ip"] = range;
      fields["hostname"] = address;
    } else if (at != std::string::npos) {
      // Only the part before the first "@" is kept; this also applies to an access-1 service whose
      // mask could not be read.
      fields["hostname"] = hostname.substr(0, at);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

HVJSONArray HVBroker::CollectHostBinds(const HVJSON& hostbinds) {
  HVJSONArray out;
  std::set<std::string> seen;
  auto add = [&out, &seen](const std::string& entry) {
    // The set drops repeats, while out keeps the order in which entries first appear; empty
    // entries are skipped.
    if (!entry.empty() && seen.insert(entry).second) out.emplace_back(entry);
  };
  if (const auto* text = hostbinds.get_ptr<const std::string*>()) {
    HVStringList pieces(text->c_str(), ",;|");
    for (uint64_t i = 0; i < pieces.Count(); ++i) add(pieces[i]);
  } else if (const auto* list = hostbinds.get_ptr<const HVJSONArray*>()) {
    for (const HVJSON& item : *list) {
      // Array items that are not texts are ignored.
      if (const auto* entry = item.get_ptr<const std::string*>()) add(*entry);
    }
  }
  char macs[kMacBuffer];
  const int count = HVSystem::GetMacAddresses(macs, sizeof(macs));
  // Each hardware address is read from its own 18-byte slot. The addresses are added after the
  // parameter's entries, so one that was already given is not repeated.
  for (int i = 0; i < count; ++i) add(macs + 18 * i);
  return out;
}
