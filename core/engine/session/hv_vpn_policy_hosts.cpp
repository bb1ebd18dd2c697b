/*
 * Builds and queries the split-DNS host lists. Normalised names go either into an internal list,
 * with optional local IPv4 and IPv6 answers, or into an external list. Each list is paired with a
 * hash index of exact names and a list of pattern positions. Append keeps the index and the
 * pattern list in step as entries are added. Sort reorders the lists and rebuilds both indexes
 * through Reindex, so any change to entry positions must end with a Reindex. MatchHost and
 * MatchExternal only read these structures, and hv_is_split_dns_customer decides from fixed OEM
 * names and settings lists whether a gateway always uses split DNS.
 */
#include "core/engine/session/hv_vpn_policy_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_string_list.h"

namespace {

// Names holding '*' or '?' are treated as wildcard patterns everywhere in this file: they are
// matched by wildcard and never carry local answers.
bool IsPattern(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

// Trimmed of bytes 0x01-0x20, A-Z lowered, cut to 127 characters; "" for a name that cannot be
// an entry (empty or an address literal).
std::string Normalize(const char* name) {
  if (name == nullptr) return std::string();
  std::string text(name);
  hv_string_trim(text);
  // The cut happens before lowering, so an overlong name keeps its first 127 characters, which fit
  // with the terminator in HV_POLICY_HOST::name.
  if (text.size() > 127) text.resize(127);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (hv_ip_pton(text.c_str(), nullptr) != 0) return std::string();
  return text;
}

// The pieces of a settings list ("a,b c").
bool InSettingsList(const char* key, const char* text, bool suffix) {
  // The setting is read again on every call, so a change applies to the next check.
  const std::string list = HVSettings::GetString(key, "");
  if (list.empty() || text == nullptr || *text == '\0') return false;
  // The list is split on both commas and spaces, so "a.example, b.example" gives two items.
  HVStringList items(list.c_str(), ", ");
  for (uint64_t i = 0; i < items.Count(); ++i) {
    // In suffix mode "gw.corp.example" matches the item ".corp.example"; otherwise the whole text
    // must equal an item.
    if (suffix ? hv_str_ends_with(text, items[i]) : strcmp(text, items[i]) == 0) return true;
  }
  return false;
}

}  // namespace

// Exact names sort before patterns whatever their bytes: ("*.a", "b") gives 1 and ("b", "*.a")
// gives -1. Two names of the same kind compare as strcmp does.
int hv_compare_pattern(const char* a, const char* b) {
  const bool pa = IsPattern(a);
  const bool pb = IsPattern(b);
  if (pa && !pb) return 1;
  if (!pa && pb) return -1;
  return strcmp(a, b);
}

int HVVpnPolicyHosts::ComparePatternEx(const std::string& a, const std::string& b) {
  return hv_compare_pattern(a.c_str(), b.c_str());
}

bool hv_is_split_dns_customer(const char* oem_name, const char* host, const char* other_host) {
  // Two fixed OEM names, one compared whole and one as a prefix, decide on their own before any
  // setting is read.
  if (oem_name != nullptr &&
      (strcmp(oem_name, "qrwn") == 0 || hv_str_starts_with(oem_name, "dravelmo"))) {
    return true;
  }
  // Both gateway hosts are tried. A null or empty one fails both lists inside InSettingsList, so
  // either may be missing.
  for (const char* h : {host, other_host}) {
    if (InSettingsList("split_dns_customer_suffixes", h, true) ||
        InSettingsList("split_dns_customer_hosts", h, false)) {
      return true;
    }
  }
  return false;
}

void HVPolicyHostList::Reindex(const std::vector<HV_POLICY_HOST>& entries, Index& exact,
                               std::vector<uint32_t>& patterns) {
  // Both indexes are emptied first, so rebuilding after a reorder or an erase leaves no stale
  // positions.
  exact.clear();
  patterns.clear();
  for (uint32_t i = 0; i < entries.size(); ++i) {
    exact.emplace(entries[i].name, i);
    if ((entries[i].flags & HV_POLICY_HOST_PATTERN) != 0) patterns.push_back(i);
  }
}

// The result is int64_t so that -1 and every uint32_t position both fit.
int64_t HVPolicyHostList::Find(const Index& exact, std::string_view name) {
  auto it = exact.find(name);
  return it == exact.end() ? -1 : static_cast<int64_t>(it->second);
}

HV_POLICY_HOST* HVPolicyHostList::Append(std::vector<HV_POLICY_HOST>& entries, Index& exact,
                                         std::vector<uint32_t>& patterns, const std::string& name) {
  // The entry is zero-initialised, so flags and answers start empty and the name stays
  // NUL-terminated, because callers pass Normalize output of at most 127 bytes.
  HV_POLICY_HOST entry{};
  std::memcpy(entry.name, name.data(), name.size());
  if (IsPattern(name)) {
    entry.flags = HV_POLICY_HOST_PATTERN;
    // entries.size() taken before the push_back is the new entry's position, so the pattern list
    // and the index point at it.
    patterns.push_back(static_cast<uint32_t>(entries.size()));
  }
  exact.emplace(name, static_cast<uint32_t>(entries.size()));
  entries.push_back(entry);
  // The pointer is into the vector and stays valid only until the next append grows it.
  return &entries.back();
}

void HVPolicyHostList::AddInternalHost(const char* name, const char* addresses) {
  const std::string key = Normalize(name);
  if (key.empty()) return;
  // An existing exact entry only receives the new answers; otherwise a new entry is appended.
  const int64_t at = Find(internal_exact_, key);
  HV_POLICY_HOST* entry = at >= 0 ? &internal_[static_cast<size_t>(at)]
                                  : Append(internal_, internal_exact_, internal_patterns_, key);
  SetHostAddress(*entry, addresses);
}

void HVPolicyHostList::AddExternalHost(const char* name) {
  const std::string key = Normalize(name);
  // A duplicate external name is ignored; external entries never carry answers.
  if (key.empty() || Find(external_exact_, key) >= 0) return;
  Append(external_, external_exact_, external_patterns_, key);
}

void HVPolicyHostList::SetHostAddress(HV_POLICY_HOST& entry, const char* addresses) {
  // Patterns never get answers, and an empty address text changes nothing.
  if (IsPattern(entry.name) || addresses == nullptr || *addresses == '\0') return;
  HVStringList pieces(addresses, ",;");
  pieces.Unique(true);
  for (uint64_t i = 0; i < pieces.Count(); ++i) {
    HV_IP_ADDR ip{};
    const int family = hv_ip_pton(pieces[i], &ip);
    if (family == AF_INET6) {
      entry.flags |= HV_POLICY_HOST_IPV6;
      std::memcpy(entry.ipv6, ip.addr.ipv6, 16);
    } else if (family == AF_INET) {
      entry.flags |= HV_POLICY_HOST_IPV4;
      // htonl gives the network order that the field keeps; MatchHost and Dump then use it
      // unchanged.
      entry.ipv4 = htonl(ip.addr.ipv4);
    }
  }
}

void HVPolicyHostList::SetPolicyJson(const HVJSON& policy) {
  // Only the value 1 turns split DNS on. Any other value, or a missing key, sets both active and
  // enable to 0.
  const bool on = hv_json_get_int(policy, "enable", 0) == 1;
  active = on ? 1 : 0;
  enable = on ? 1 : 0;
  // Valid servers are appended to whatever public_servers already holds.
  for (const HVJSON& server : hv_json_get_arr(policy, "public_servers")) {
    const std::string text =
        server.is_string() ? server.get_ref<const std::string&>() : hv_json_dump(server);
    if (server.is_string() && hv_ip_pton(text.c_str(), nullptr) != 0) {
      public_servers.push_back(text);
    } else {
      HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "%s public_server %s is not a validated IP address",
                 "HVVpnPolicyHosts::SetPolicyJson", text.c_str());
    }
  }
  // include_hosts maps each name to an address string. A non-string value still adds the host, but
  // with no local answer.
  for (const auto& [name, value] : hv_json_get_obj(policy, "include_hosts").items()) {
    AddInternalHost(name.c_str(),
                    value.is_string() ? value.get_ref<const std::string&>().c_str() : nullptr);
  }
  for (const HVJSON& host : hv_json_get_arr(policy, "exclude_hosts")) {
    if (host.is_string()) AddExternalHost(host.get_ref<const std::string&>().c_str());
  }
}

void HVPolicyHostList::Clear() {
  active = 0;
  public_servers.clear();
  internal_.clear();
  external_.clear();
  // Reindexing the emptied lists clears both exact indexes and both pattern lists.
  Reindex(internal_, internal_exact_, internal_patterns_);
  Reindex(external_, external_exact_, external_patterns_);
}

void HVPolicyHostList::Sort() {
  // Names are unique within a list, so the order is total and any sort gives the same lists.
  auto less = [](const HV_POLICY_HOST& a, const HV_POLICY_HOST& b) {
    return hv_compare_pattern(a.name, b.name) < 0;
  };
  std::sort(internal_.begin(), internal_.end(), less);
  std::sort(external_.begin(), external_.end(), less);
  // The external index is rebuilt before the partition, so its lookups run against the sorted
  // external list.
  Reindex(external_, external_exact_, external_patterns_);
  if (!external_.empty()) {
    auto end =
        std::stable_partition(internal_.begin(), internal_.end(), [this](const HV_POLICY_HOST& e) {
          return external_exact_.count(std::string_view(e.name)) == 0;
        });
    for (auto it = end; it != internal_.end(); ++it) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s remove %s from internal hosts",
                 "HVVpnPolicyHosts::Sort", it->name);
    }
    internal_.erase(end, internal_.end());
  }
  // The internal index is rebuilt last, because the erase changed positions.
  Reindex(internal_, internal_exact_, internal_patterns_);
}

int HVPolicyHostList::MatchHost(const char* lower_name, sockaddr* out) const {
  if (lower_name == nullptr) return HV_POLICY_MATCH_NONE;
  const int64_t exact = Find(internal_exact_, lower_name);
  // The first entry in list order decides: a pattern before the exact entry wins.
  for (uint32_t i : internal_patterns_) {
    // With internal entries ["*.corp.example", "a.corp.example"] in append order, "a.corp.example"
    // has exact=1 and pattern 0 matches first, giving TUNNEL. After Sort, the exact entry sits at
    // 0, the loop breaks at pattern 1, and its answer is used.
    if (exact >= 0 && i > exact) break;
    if (hv_str_wildcard_match(lower_name, internal_[i].name)) return HV_POLICY_MATCH_TUNNEL;
  }
  // No pattern before the exact entry matched, and there is no exact entry.
  if (exact < 0) return HV_POLICY_MATCH_NONE;
  const HV_POLICY_HOST& e = internal_[static_cast<size_t>(exact)];
  // When an entry has both families, the IPv4 answer is the one returned.
  if ((e.flags & HV_POLICY_HOST_IPV4) != 0) {
    if (out != nullptr) {
      auto* sin = reinterpret_cast<sockaddr_in*>(out);
      // out must point to storage large enough for the family written; a sockaddr_storage fits
      // both. The memset clears the port and padding.
      std::memset(sin, 0, sizeof(*sin));
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = e.ipv4;
    }
    return HV_POLICY_MATCH_LOCAL;
  }
  if ((e.flags & HV_POLICY_HOST_IPV6) != 0) {
    if (out != nullptr) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
      std::memset(sin6, 0, sizeof(*sin6));
      sin6->sin6_family = AF_INET6;
      std::memcpy(sin6->sin6_addr.s6_addr, e.ipv6, 16);
    }
    return HV_POLICY_MATCH_LOCAL;
  }
  // An exact entry without answers is resolved through the tunnel.
  return HV_POLICY_MATCH_TUNNEL;
}

bool HVPolicyHostList::MatchExternal(const char* lower_name) const {
  if (lower_name == nullptr) return false;
  // The exact index is tried first, then each external pattern in list order.
  if (external_exact_.find(std::string_view(lower_name)) != external_exact_.end()) return true;
  for (uint32_t i : external_patterns_) {
    if (hv_str_wildcard_match(lower_name, external_[i].name)) return true;
  }
  return false;
}

void HVPolicyHostList::Dump() const {
  std::string servers;
  // The servers are joined with commas for a single line.
  for (const std::string& s : public_servers) servers += (servers.empty() ? "" : ",") + s;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[p-host]Split DNS        : %s",
             active != 0 ? "true" : "false");
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[p-host]Public resolvers : [%s]", servers.c_str());
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[p-host]Internal hosts   : count=%d",
             static_cast<int>(internal_.size()));
  for (const HV_POLICY_HOST& e : internal_) {
    // The buffers are zeroed so that a family without an answer prints as empty.
    char v4[INET_ADDRSTRLEN] = {};
    char v6[INET6_ADDRSTRLEN] = {};
    if ((e.flags & HV_POLICY_HOST_IPV4) != 0) inet_ntop(AF_INET, &e.ipv4, v4, sizeof(v4));
    if ((e.flags & HV_POLICY_HOST_IPV6) != 0) inet_ntop(AF_INET6, e.ipv6, v6, sizeof(v6));
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[p-host]  - %s: %s, %s", e.name, v4, v6);
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[p-host]External hosts   : count=%d",
             static_cast<int>(external_.size()));
  for (const HV_POLICY_HOST& e : external_) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[p-host]  - %s", e.name);
  }
}
