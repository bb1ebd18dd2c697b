#pragma once
// The session's proxy services and IP-host pairs as immutable tables. A writer builds a new
// table aside (Add..., then Seal) and the session publishes it whole; the core thread queries
// the published table for every connection. Seal builds indexes so that a query costs about
// the same with ten services as with ten thousand and allocates nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_lists.h"

// Traffic of dropped proxy connections of one service identifier. Lives outside the table so
// that the core thread can add to it while a command thread republishes the services.
struct HV_SERVICE_FLOWS {
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> written{0};
};

// One proxy service.
struct HV_SESSION_SERVICE {
  uint32_t id = 0;
  std::string name;     // host part of the server name (at most 127 characters); may be a pattern
  uint16_t access = 0;  // 0 proxy; HV_SERVICE_ACCESS_AGENT for an agent service
  uint16_t type = 0;
  uint32_t flags = 0;
  std::string agent_host;  // at most 127 characters
  uint16_t agent_port = 0;
  HV_IP_RANGE4_ARRAY ipv4{};  // sorted, at most 16
  HV_IP_RANGE6_ARRAY ipv6{};
  HV_PORT_RANGE_ARRAY ports{};
  std::vector<std::string> includes;  // "hostname_includes", at most 16
  std::vector<std::string> excludes;  // "hostname_excludes", at most 16
  std::shared_ptr<HV_SERVICE_FLOWS> flows;

  bool HasPort(uint16_t port) const;
};
enum : uint16_t { HV_SERVICE_ACCESS_AGENT = 0x0100 };
enum : uint32_t {
  HV_SERVICE_FLAG_NO_TLV_HEAD = 0x4,  // the session sends no TLV frame head
  HV_SERVICE_FLAG_TYPE30 = 0x8,
};

// Point-in-range lookup over many ranges: the boundaries cut the key space into segments,
// each listing the records whose ranges cover it, in record order.
template <typename K>
class HVRangeIndex {
 public:
  void Add(K start, K end, uint32_t record) { items_.push_back({start, end, record}); }
  // Builds the segments; false (and no index) when they would list more than budget entries.
  bool Build(size_t budget);
  // The records covering key, in ascending order; empty when none.
  std::pair<const uint32_t*, const uint32_t*> Candidates(K key) const;

 private:
  struct Item {
    K start;
    K end;
    uint32_t record;
  };
  std::vector<Item> items_;
  std::vector<K> bounds_;          // segment starts, ascending
  std::vector<uint32_t> offsets_;  // bounds_.size() + 1 offsets into records_
  std::vector<uint32_t> records_;
};

class HVServiceTable {
 public:
  // Appends a record (the caller fills it) and returns it; valid until the next Add.
  HV_SESSION_SERVICE& Add() { return records_.emplace_back(); }
  // Builds the indexes; the table is read-only afterwards.
  void Seal();

  // Identifier of the first record (table order) with a non-zero identifier whose addresses
  // hold dst's address and whose ports hold dst's port; 0 when none.
  uint32_t QueryAddress(const HV_PEER_ADDR& dst) const;
  // The first record (table order) with a non-zero identifier that names host (its name equal
  // ignoring case, its pattern name matching, or an include entry equal ignoring case) and
  // whose ports hold port; null when none.
  const HV_SESSION_SERVICE* QueryName(const char* host, uint16_t port) const;
  // The first record with that identifier, or null.
  const HV_SESSION_SERVICE* Find(uint32_t id) const;

  const std::vector<HV_SESSION_SERVICE>& Records() const { return records_; }
  size_t Count() const { return records_.size(); }

 private:
  const HV_SESSION_SERVICE* ScanAddress(const HV_PEER_ADDR& dst) const;

  std::vector<HV_SESSION_SERVICE> records_;
  HVRangeIndex<uint32_t> index4_;
  HVRangeIndex<unsigned __int128> index6_;
  bool indexed4_ = false;
  bool indexed6_ = false;
  std::vector<std::pair<std::string, uint32_t>> names_;  // lower-case name -> record, sorted
  std::vector<uint32_t> patterns_;                       // records whose name is a pattern
  std::vector<std::pair<uint32_t, uint32_t>> ids_;       // id -> first record, sorted
};
using HVServiceTablePtr = std::shared_ptr<const HVServiceTable>;

// One IP-host pair: a service host name and its address (family 0 when it did not parse).
struct HV_IP_HOST_PAIR {
  HV_IP_ADDR ip{};
  std::string host;  // at most 127 characters
};

class HVIPHostPairs {
 public:
  // Appends a pair unless one with the same host text (exact) exists; false then.
  bool Put(const char* ip, const char* host);
  void Clear();
  void Seal();

  // The first pair whose host equals host ignoring case, or whose host begins with '*' or '?'
  // and matches host as a pattern.
  const HV_IP_HOST_PAIR* Lookup(const char* host) const;
  const std::vector<HV_IP_HOST_PAIR>& Pairs() const { return pairs_; }

 private:
  std::vector<HV_IP_HOST_PAIR> pairs_;
  std::unordered_set<std::string> hosts_;                // exact host texts (writers)
  std::vector<std::pair<std::string, uint32_t>> names_;  // lower-case host -> first pair
  std::vector<uint32_t> patterns_;
};
using HVIPHostPairsPtr = std::shared_ptr<const HVIPHostPairs>;

// Printable address of a record: dotted IPv4, the IPv6 text, "" for family 0. The first form
// writes into buf (size >= INET6_ADDRSTRLEN) and returns it.
const char* hv_ip_addr_format(const HV_IP_ADDR& ip, char* buf, size_t size);
std::string hv_ip_addr_text(const HV_IP_ADDR& ip);
