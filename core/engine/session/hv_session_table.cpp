// Filling the session's tables: services, IP-host pairs, blocking exclusions and bypass
// addresses. Each writer builds new tables aside under tables_mu_ and publishes them whole.

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "core/engine/session/hv_service_host_table.h"
#include "core/engine/session/hv_session.h"
#include "core/net/hv_net_lists.h"

namespace {

// Each host list keeps at most this many non-empty entries.
constexpr size_t kMaxHostEntries = 16;

// "hostname_includes" / "hostname_excludes": an array of texts, or one text split at "|;,".
std::vector<std::string> ReadHostList(const HVJSON& service, const char* key) {
  const std::vector<std::string> items = hv_service_host_items(service, key);
  std::vector<std::string> out;
  for (const std::string& item : items) {
    // Entries beyond the cap are dropped, and empty items are skipped without counting toward it.
    if (out.size() >= kMaxHostEntries) break;
    if (item.empty()) continue;
    // A "*" or "any" entry seen before the cap replaces the whole list with the single "*",
    // discarding entries already kept.
    if (item == "*" || strcasecmp(item.c_str(), "any") == 0) return {"*"};
    // Each kept entry is cut to 127 bytes, the longest text the name tables can equal.
    out.push_back(item.substr(0, 127));
  }
  return out;
}

}  // namespace

void HVSession::PublishServices(std::shared_ptr<HVServiceTable> table) {
  // Sealing happens before the atomic store, so readers that load services_ never see a table
  // without its indexes.
  table->Seal();
  std::atomic_store(&services_, HVServiceTablePtr(std::move(table)));
}

void HVSession::PublishPairs(std::shared_ptr<HVIPHostPairs> pairs) {
  pairs->Seal();
  std::atomic_store(&pairs_, HVIPHostPairsPtr(std::move(pairs)));
}

void HVSession::PutIPHostPair(HVIPHostPairs& pairs, HVPolicyHostList& policy, const char* ip,
                              const char* host) {
  const bool no_ip = ip == nullptr || *ip == '\0';
  const bool no_host = host == nullptr || *host == '\0';
  // When both texts are empty, every pair is cleared; the policy is left untouched.
  if (no_ip && no_host) {
    pairs.Clear();
    return;
  }
  // Hosts for which hv_ip_pton returns non-zero get neither an internal host nor a pair.
  if (hv_ip_pton(host, nullptr) != 0) return;
  policy.AddInternalHost(host, ip);
  // Without an address, only the internal host is recorded.
  if (no_ip) return;
  // Put refuses a host already present with identical text, so only new pairs are logged.
  if (pairs.Put(ip, host)) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] Put an IP-Host pair: %s/%s", ip,
               host != nullptr ? host : "");
  }
}

void HVSession::PutIPHostPair(const char* ip, const char* host) {
  // Copies the published pairs, edits them together with the policy, then publishes; holding
  // tables_mu_ throughout keeps two writers from copying the same set and losing one change.
  HVAutoLock lock(&tables_mu_);
  auto pairs = std::make_shared<HVIPHostPairs>(*Pairs());
  policy_.Edit([&](HVPolicyHostList& policy) { PutIPHostPair(*pairs, policy, ip, host); });
  PublishPairs(std::move(pairs));
}

bool HVSession::LookupIPHostPair(HV_IP_ADDR& out, const char* host, char* text,
                                 int text_length) const {
  // Holds its own reference to the snapshot, so a concurrent republish cannot free the pair while
  // it is read, and no lock is needed.
  HVIPHostPairsPtr pairs = Pairs();
  const HV_IP_HOST_PAIR* pair = pairs->Lookup(host);
  if (pair == nullptr) return false;
  out = pair->ip;
  if (text != nullptr && text_length > 0) {
    char buf[INET6_ADDRSTRLEN];
    // snprintf truncates to text_length, including the terminator; family 0 yields an empty text.
    std::snprintf(text, static_cast<size_t>(text_length), "%s",
                  hv_ip_addr_format(pair->ip, buf, sizeof(buf)));
  }
  return true;
}

void HVSession::GetIPHostPairs(std::vector<HVJSON>& out) const {
  const HVIPHostPairsPtr pairs = Pairs();
  for (const HV_IP_HOST_PAIR& pair : pairs->Pairs()) {
    out.push_back(HVJSON{{"hostname", pair.host}, {"ip", hv_ip_addr_text(pair.ip)}});
  }
}

// Adds one proxy service record to table (being built) with its pair and internal host.
static HV_SESSION_SERVICE& AddRecord(HVServiceTable& table, uint16_t session_flags, uint32_t id,
                                     uint16_t type, uint32_t flag, const char* server_name,
                                     const char* server_ip, const char* type_port) {
  HV_SESSION_SERVICE& s = table.Add();
  s.id = id;
  s.type = type;
  // The NO_TLV_HEAD bit of the caller's flag is dropped and set again only when the session flags
  // lack HV_SESSION_FLAG_TLV_HEAD.
  s.flags = flag & ~HV_SERVICE_FLAG_NO_TLV_HEAD;
  if ((session_flags & HV_SESSION_FLAG_TLV_HEAD) == 0) s.flags |= HV_SERVICE_FLAG_NO_TLV_HEAD;
  if (type == 30) s.flags |= HV_SERVICE_FLAG_TYPE30;
  std::vector<HV_IP_RANGE4> v4;
  std::vector<HV_IP_RANGE6> v6;
  // name is the host part that ParseIP returns alongside the ranges, cut to 127 characters to fit
  // the name tables.
  s.name = HVVpnAddrUtil::ParseIP(v4, v6, server_name, server_ip, false, nullptr).substr(0, 127);
  HVVpnAddrUtil::ToIPv4Array(v4, &s.ipv4);
  HVVpnAddrUtil::ToIPv6Array(v6, &s.ipv6);
  HVPortTable ports;
  // Types 3, 9, 14 and 17 ignore type_port and cover ports 1 to 65535; other types take only the
  // ports parsed from type_port.
  if (type == 3 || type == 9 || type == 14 || type == 17) {
    ports.AddRange(1, 65535);
  } else {
    HVVpnAddrUtil::ParsePort(ports, type_port, false);
  }
  HVVpnAddrUtil::ToPortArray(ports, &s.ports);
  return s;
}

// The pair of a named service: its first IPv4 (else IPv6) range start.
static std::string PairAddress(const HV_SESSION_SERVICE& s) {
  // With no ranges, ip keeps family 0, so the address text is empty and PutIPHostPair records only
  // the internal host.
  HV_IP_ADDR ip{};
  if (s.ipv4.count > 0) {
    ip.family = AF_INET;
    ip.addr.ipv4 = s.ipv4.ranges[0].start;
  } else if (s.ipv6.count > 0) {
    ip.family = AF_INET6;
    std::memcpy(ip.addr.ipv6, s.ipv6.ranges[0].start, 16);
  }
  return hv_ip_addr_text(ip);
}

std::shared_ptr<const HV_SESSION_SERVICE> HVSession::AddService(uint32_t id, uint16_t type,
                                                                uint32_t flag,
                                                                const char* server_name,
                                                                const char* server_ip,
                                                                const char* type_port) {
  HVAutoLock lock(&tables_mu_);
  // Builds a fresh table holding copies of all current records and appends the new one, leaving
  // the published table untouched for readers.
  auto table = std::make_shared<HVServiceTable>();
  const HVServiceTablePtr current = Services();
  for (const HV_SESSION_SERVICE& old : current->Records()) table->Add() = old;
  auto pairs = std::make_shared<HVIPHostPairs>(*Pairs());
  HV_SESSION_SERVICE& s =
      AddRecord(*table, Flags(), id, type, flag, server_name, server_ip, type_port);
  // A previous record with the same non-zero id lends its flow counters, so traffic totals survive
  // the republish; id 0 always gets fresh counters.
  if (const HV_SESSION_SERVICE* same = current->Find(id); same != nullptr && id != 0) {
    s.flows = same->flows;
  }
  if (!s.flows) s.flows = std::make_shared<HV_SERVICE_FLOWS>();
  // Only names for which hv_ip_pton returns 0 get an IP-host pair, using the first range address.
  if (!s.name.empty() && hv_ip_pton(s.name.c_str(), nullptr) == 0) {
    const std::string ip = PairAddress(s);
    policy_.Edit([&](HVPolicyHostList& policy) {
      PutIPHostPair(*pairs, policy, ip.c_str(), s.name.c_str());
    });
  }
  // The new record's index is read here; s stays valid because nothing is added to table after
  // AddRecord.
  const size_t index = table->Count() - 1;
  PublishPairs(std::move(pairs));
  PublishServices(table);
  // The aliasing pointer shares ownership of the whole table, so the record outlives later
  // republishes while the caller holds it. table was passed by copy above, so it is still set
  // here.
  return std::shared_ptr<const HV_SESSION_SERVICE>(table, &table->Records()[index]);
}

void HVSession::SetServiceList(const HVJSONArray& services, uint32_t eid) {
  HVAutoLock lock(&tables_mu_);
  // The previous table is read only to carry flow counters over; unlike AddService, the new table
  // starts empty.
  HVServiceTablePtr previous = Services();
  auto table = std::make_shared<HVServiceTable>();
  // Pairs start from the published set, so pairs from earlier lists remain unless a call with both
  // texts empty clears them.
  auto pairs = std::make_shared<HVIPHostPairs>(*Pairs());
  const uint16_t session_flags = Flags();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] Set the service resource items: count=%ld",
             static_cast<long>(services.size()));
  nc_.Edit([&](HV_NC_STATE& nc) {
    // The filter is rebuilt from empty, and only entries whose access low byte is 1 refill it
    // below.
    nc.filter = HV_SESSION_TABLES();
    policy_.Edit([&](HVPolicyHostList& policy) {
      // Handed to the NC code so that host pairs found in address entries take the same pair and
      // policy path as services.
      const HVHostPairFn on_host = [&](const char* ip, const char* host) {
        PutIPHostPair(*pairs, policy, ip, host);
      };
      for (size_t i = 0; i < services.size(); ++i) {
        const HVJSON& e = services[i];
        // Lists longer than 127 entries are not logged per entry.
        if (services.size() <= 127) {
          // Service entries can carry launch parameters with credentials: log their shape only.
          HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] %s [%ld]%s",
                     "HVSession::SetServiceList", static_cast<long>(i),
                     hv_json_log_text(e, {"id", "type", "access", "orig_servername",
                                          "orig_serverip", "orig_typeport"})
                         .c_str());
        }
        // An access low byte of 1 marks an address-only entry: it feeds the NC filter and produces
        // no service record.
        if ((hv_json_get_int(e, "access", 0) & 0xFF) == 1) {
          HVSessionNC::AddServiceAddress(nc, e, on_host);
          continue;
        }
        HV_SESSION_SERVICE& s =
            AddRecord(*table, session_flags, hv_json_get_uint(e, "id", 0),
                      static_cast<uint16_t>(hv_json_get_int(e, "type", 0)),
                      hv_json_get_uint(e, "flag", 0), hv_json_get_str(e, "orig_servername").c_str(),
                      hv_json_get_str(e, "orig_serverip").c_str(),
                      hv_json_get_str(e, "orig_typeport").c_str());
        if (const HV_SESSION_SERVICE* same = previous->Find(s.id); same != nullptr && s.id != 0) {
          s.flows = same->flows;  // counters survive a republish of the same service
        }
        if (!s.flows) s.flows = std::make_shared<HV_SERVICE_FLOWS>();
        if (!s.name.empty() && hv_ip_pton(s.name.c_str(), nullptr) == 0) {
          PutIPHostPair(*pairs, policy, PairAddress(s).c_str(), s.name.c_str());
        }
        // access is reset for each record, and the agent bit is set only when eid is non-zero and
        // the entry asks for an agent.
        s.access = 0;
        if (eid != 0 && hv_json_get_int(e, "access_agent", 0) != 0) {
          s.access |= HV_SERVICE_ACCESS_AGENT;
          s.agent_host = hv_json_get_str(e, "agent_host").substr(0, 127);
          s.agent_port = static_cast<uint16_t>(hv_json_get_int(e, "agent_port", 0));
        }
        s.includes = ReadHostList(e, "hostname_includes");
        s.excludes = ReadHostList(e, "hostname_excludes");
      }
    });
    // Sealing once, after the loop, lets every address entry enter the filter first.
    nc.SealFilter();
  });
  PublishPairs(std::move(pairs));
  PublishServices(std::move(table));
}

std::shared_ptr<const HV_SESSION_SERVICE> HVSession::FindService(uint32_t svcid) const {
  // The returned pointer aliases this snapshot, so the record stays valid after a republish.
  HVServiceTablePtr table = Services();
  const HV_SESSION_SERVICE* s = table->Find(svcid);
  if (s == nullptr) return nullptr;
  return std::shared_ptr<const HV_SESSION_SERVICE>(table, s);
}

std::shared_ptr<const HV_SESSION_SERVICE> HVSession::GetServiceAt(size_t index) const {
  HVServiceTablePtr table = Services();
  // index follows table order and includes records with id 0.
  if (index >= table->Count()) return nullptr;
  return std::shared_ptr<const HV_SESSION_SERVICE>(table, &table->Records()[index]);
}

void HVSession::GetServiceFlows(uint64_t out[2], uint32_t svcid) const {
  // A missing service or missing counters report zeros.
  out[0] = 0;
  out[1] = 0;
  std::shared_ptr<const HV_SESSION_SERVICE> s = FindService(svcid);
  if (s == nullptr || !s->flows) return;
  // The two loads are independent, so read and written may reflect slightly different moments.
  out[0] = s->flows->read.load();
  out[1] = s->flows->written.load();
}

// ------------------------------------------------------------------------ address tables

static std::shared_ptr<HV_SESSION_TABLES> AppendList(const HVSessionTablesPtr& current,
                                                     const char* list) {
  auto next = std::make_shared<HV_SESSION_TABLES>();
  // A null or empty list yields empty tables, which the caller publishes in place of the current
  // ones.
  if (list == nullptr || *list == '\0') return next;
  *next = *current;
  std::vector<HV_IP_RANGE4> v4;
  std::vector<HV_IP_RANGE6> v6;
  HVVpnAddrUtil::ParseIP(v4, v6, "", list, false, nullptr);
  next->v4.Ranges().insert(next->v4.Ranges().end(), v4.begin(), v4.end());
  next->v6.Ranges().insert(next->v6.Ranges().end(), v6.begin(), v6.end());
  return next;
}

void HVSession::SetBlockingExcludes(const char* list) {
  HVAutoLock lock(&tables_mu_);
  // The lock makes reading, appending and publishing one step with respect to other writers.
  SetBlockingExcludes(AppendList(BlockingExcludes(), list));
}

void HVSession::AddBypassAddresses(const char* list) {
  HVAutoLock lock(&tables_mu_);
  SetBypass(AppendList(Bypass(), list));
}
