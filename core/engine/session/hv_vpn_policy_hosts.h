#pragma once
// Split-DNS policy: which names the full tunnel answers through the tunnel (internal hosts,
// exact names optionally with a local IPv4 and IPv6 answer, or patterns), which go to public
// resolvers (external hosts), and the public resolvers themselves. The core thread asks it for
// every intercepted DNS query, so the lists are one immutable record that writers copy, change
// and publish whole.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/session/hv_published.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_mutex.h"

// One host entry (152 bytes).
struct HV_POLICY_HOST {
  char name[128];  // lower case, at most 127 characters
  uint32_t flags;  // HV_POLICY_HOST_*
  uint32_t ipv4;   // network order
  uint8_t ipv6[16];
};
enum : uint32_t {
  HV_POLICY_HOST_PATTERN = 0x1,  // the name holds '*' or '?'
  HV_POLICY_HOST_IPV4 = 0x2,
  HV_POLICY_HOST_IPV6 = 0x4,
};

// Results of HVPolicyHostList::MatchHost.
enum : int {
  HV_POLICY_MATCH_NONE = 0,    // not an internal host
  HV_POLICY_MATCH_TUNNEL = 1,  // internal, resolved through the tunnel
  HV_POLICY_MATCH_LOCAL = 3,   // internal with a local answer
};

// The policy's data. Lists keep their order; name indexes make "is it there" and exact
// lookups independent of the list's length.
class HVPolicyHostList {
 public:
  uint8_t active = 0;  // split DNS is in force
  uint8_t enable = 0;  // the gateway's policy asked for it
  std::vector<std::string> public_servers;

  // --- Writers (on a copy being edited).
  // Applies a "dns_split" object: enable, public_servers, include_hosts, exclude_hosts.
  void SetPolicyJson(const HVJSON& policy);
  // Ignores an empty name or an address literal; an existing exact entry only gets the answers.
  void AddInternalHost(const char* name, const char* addresses);
  void AddExternalHost(const char* name);
  // Answers of an exact entry from "a,b;c" (IPv4 and IPv6 literals; later ones of a family win).
  static void SetHostAddress(HV_POLICY_HOST& entry, const char* addresses);
  // Empties the lists and the public servers and clears active; enable keeps its value.
  void Clear();
  // Exact names before patterns, then byte order, in both lists; then drops every internal
  // entry that is also external.
  void Sort();

  // --- Readers (any thread, on a published record; no allocation).
  // lower_name must be lower case. HV_POLICY_MATCH_LOCAL fills out (when given) as an AF_INET
  // socket address when the entry has an IPv4 answer, else AF_INET6.
  int MatchHost(const char* lower_name, sockaddr* out) const;
  // Whether an external entry (exact or pattern) matches lower_name.
  bool MatchExternal(const char* lower_name) const;
  const std::vector<HV_POLICY_HOST>& Internal() const { return internal_; }
  const std::vector<HV_POLICY_HOST>& External() const { return external_; }
  // Trace lines "[p-host]...".
  void Dump() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;
  // Rebuilds a list's index: the first entry of each name, and the patterns in list order.
  static void Reindex(const std::vector<HV_POLICY_HOST>& entries, Index& exact,
                      std::vector<uint32_t>& patterns);
  // Index of the entry named name (already normalised), or -1.
  static int64_t Find(const Index& exact, std::string_view name);
  static HV_POLICY_HOST* Append(std::vector<HV_POLICY_HOST>& entries, Index& exact,
                                std::vector<uint32_t>& patterns, const std::string& name);

  std::vector<HV_POLICY_HOST> internal_;
  std::vector<HV_POLICY_HOST> external_;
  Index internal_exact_;
  Index external_exact_;
  std::vector<uint32_t> internal_patterns_;
  std::vector<uint32_t> external_patterns_;
};
using HVPolicyHostsPtr = std::shared_ptr<const HVPolicyHostList>;

// The session's published policy.
class HVVpnPolicyHosts {
 public:
  // The current record; never null.
  HVPolicyHostsPtr Snapshot() const { return data_.Load(); }
  // Copies the record, lets fn change the copy and publishes it (writer mutex held).
  template <typename Fn>
  void Edit(Fn fn) {
    data_.Edit(fn);
  }

  // One edit each.
  void SetPolicyJson(const HVJSON& policy) {
    Edit([&](HVPolicyHostList& d) { d.SetPolicyJson(policy); });
  }
  void AddInternalHost(const char* name, const char* addresses) {
    Edit([&](HVPolicyHostList& d) { d.AddInternalHost(name, addresses); });
  }
  void AddExternalHost(const char* name) {
    Edit([&](HVPolicyHostList& d) { d.AddExternalHost(name); });
  }
  void Clear() {
    Edit([](HVPolicyHostList& d) { d.Clear(); });
  }
  void Sort() {
    Edit([](HVPolicyHostList& d) { d.Sort(); });
  }
  void SetPublicServers(std::vector<std::string> list) {
    Edit([&](HVPolicyHostList& d) { d.public_servers = std::move(list); });
  }
  bool Active() const { return Snapshot()->active != 0; }
  bool Enabled() const { return Snapshot()->enable != 0; }
  int MatchHost(const char* lower_name, sockaddr* out) const {
    return Snapshot()->MatchHost(lower_name, out);
  }
  void Dump() const { Snapshot()->Dump(); }
  // The order of the lists (see hv_compare_pattern).
  static int ComparePatternEx(const std::string& a, const std::string& b);

 private:
  HVPublished<HVPolicyHostList> data_;
};

// Order of host names: exact names before patterns, otherwise byte order (-1, 0, 1 or the
// strcmp sign).
int hv_compare_pattern(const char* a, const char* b);
// Whether a gateway belongs to a deployment that always uses split DNS: by OEM name, or by a
// gateway host suffix or address from the settings (empty by default).
bool hv_is_split_dns_customer(const char* oem_name, const char* host, const char* other_host);
