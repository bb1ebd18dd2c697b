/*
 * Implements the query side of the session's service and IP-host tables, plus address formatting.
 * A writer fills an HVServiceTable or HVIPHostPairs and then calls Seal, after which only the
 * const query methods run. For services, Seal skips records with identifier 0, feeds every IPv4
 * and IPv6 range into an HVRangeIndex, and builds sorted lower-case name lists, pattern lists and
 * an identifier list. Address queries use the range index when its Build stayed within budget and
 * otherwise scan records in order. Name queries merge exact-name hits with matching pattern
 * records so that the lowest record index wins, giving the same answer as a first-match scan.
 */
#include "core/engine/session/hv_session_services.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "core/runtime/hv_string.h"

namespace {

// An index may list at most this many entries per range it holds (plus a floor); nested or
// piled-up ranges beyond that make the table fall back to walking its records.
constexpr size_t kIndexEntriesPerRange = 32;
// The Build budget is kIndexFloor plus kIndexEntriesPerRange times the ranges. For example, 1000
// IPv4 ranges allow 65536 + 32 × 1000 = 97536 listed entries before Seal leaves that family
// unindexed.
constexpr size_t kIndexFloor = 65536;

// Packs the 16 bytes big-endian into one integer, so integer order equals the byte order memcmp
// uses in ScanAddress. For example, ::1 becomes 1.
unsigned __int128 ToKey6(const uint8_t bytes[16]) {
  unsigned __int128 key = 0;
  for (int i = 0; i < 16; ++i) key = (key << 8) | bytes[i];
  return key;
}

// Lower-cased copy of text into buf (size 128); false when text is longer than 127 bytes,
// which no stored name can equal.
bool LowerInto(const char* text, char* buf) {
  size_t n = 0;
  for (; text[n] != '\0'; ++n) {
    // n reaches 127 only while a 128th character is still unread, so a 127-byte text still fits,
    // with its terminator at buf[127].
    if (n == 127) return false;
    const char c = text[n];
    // Only ASCII A-Z are folded and other bytes pass unchanged, matching Lower so that stored and
    // queried names fold alike.
    buf[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  buf[n] = '\0';
  return true;
}

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsPatternName(const std::string& name) {
  return !name.empty() && (name[0] == '*' || name[0] == '?');
}

// The records listed under key in a sorted (name, record) vector.
std::pair<const std::pair<std::string, uint32_t>*, const std::pair<std::string, uint32_t>*>
NameRange(const std::vector<std::pair<std::string, uint32_t>>& names, std::string_view key) {
  auto lo = std::lower_bound(names.begin(), names.end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  // lower_bound finds the first entry with that name; the walk forward collects the run of equal
  // names, whose records ascend because of SortNames.
  auto hi = lo;
  while (hi != names.end() && hi->first == key) ++hi;
  // Iterators become raw pointers so callers hold a plain pointer pair; an empty vector gives an
  // empty range.
  return {names.data() + (lo - names.begin()), names.data() + (hi - names.begin())};
}

// Sorted (name, index) pairs; equal names keep ascending indexes.
void SortNames(std::vector<std::pair<std::string, uint32_t>>& names) {
  // Pairs compare by name, then by index, so the first entry of a run is the lowest record
  // carrying that name.
  std::sort(names.begin(), names.end());
}

}  // namespace

const char* hv_ip_addr_format(const HV_IP_ADDR& ip, char* buf, size_t size) {
  // With size 0 nothing is written, not even a terminator.
  if (size == 0) return buf;
  buf[0] = '\0';
  if (ip.family == AF_INET6) {
    // A failed conversion leaves an empty string, and families other than these two keep the empty
    // string written above.
    if (inet_ntop(AF_INET6, ip.addr.ipv6, buf, static_cast<socklen_t>(size)) == nullptr) {
      buf[0] = '\0';
    }
  } else if (ip.family == AF_INET) {
    // ipv4 is held in host order, while inet_ntop wants network order.
    const uint32_t v = htonl(ip.addr.ipv4);
    if (inet_ntop(AF_INET, &v, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = '\0';
  }
  return buf;
}

std::string hv_ip_addr_text(const HV_IP_ADDR& ip) {
  char text[INET6_ADDRSTRLEN];
  return hv_ip_addr_format(ip, text, sizeof(text));
}

bool HV_SESSION_SERVICE::HasPort(uint16_t port) const {
  // Ranges are sorted by from, so the first range starting above port ends the search; at most 16
  // ranges are read.
  for (uint32_t i = 0; i < ports.count && i < 16; ++i) {
    if (ports.ranges[i].from > port) break;
    if (port <= ports.ranges[i].to) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------- HVRangeIndex

template <typename K>
bool HVRangeIndex<K>::Build(size_t budget) {
  // Clears earlier output so that the segments reflect only the current items.
  bounds_.clear();
  offsets_.clear();
  records_.clear();
  // A range ending at the top key adds no end+1 boundary, since end+1 would wrap to 0.
  constexpr K kMax = static_cast<K>(~K(0));
  for (const Item& it : items_) {
    // Each range contributes its start and the key just past its end; after sort and unique these
    // are the segment starts. For example, record 0 [10,20] and record 1 [15,30] give bounds 10,
    // 15, 21, 31.
    bounds_.push_back(it.start);
    if (it.end != kMax) bounds_.push_back(it.end + 1);
  }
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  std::vector<std::vector<uint32_t>> lists(bounds_.size());
  size_t total = 0;
  for (const Item& it : items_) {
    // A range covers each segment from its start bound up to the last bound not above its end. In
    // the example, record 0 lands in segments 10 and 15, record 1 in segments 15 and 21, and
    // segment 31 stays empty.
    size_t first = std::lower_bound(bounds_.begin(), bounds_.end(), it.start) - bounds_.begin();
    for (size_t s = first; s < bounds_.size() && bounds_[s] <= it.end; ++s) {
      // Items come in record order, so each list stays ascending.
      if (lists[s].empty() || lists[s].back() != it.record) {
        lists[s].push_back(it.record);
        // Exceeding the budget abandons the index with empty bounds; the caller then scans records
        // for that family.
        if (++total > budget) {
          bounds_.clear();
          return false;
        }
      }
    }
  }
  // Flattens the per-segment lists into records_, where offsets_[s] to offsets_[s+1] mark segment
  // s and the final offset closes the last segment.
  offsets_.reserve(bounds_.size() + 1);
  records_.reserve(total);
  for (const auto& list : lists) {
    offsets_.push_back(static_cast<uint32_t>(records_.size()));
    records_.insert(records_.end(), list.begin(), list.end());
  }
  offsets_.push_back(static_cast<uint32_t>(records_.size()));
  items_.clear();
  items_.shrink_to_fit();
  return true;
}

template <typename K>
std::pair<const uint32_t*, const uint32_t*> HVRangeIndex<K>::Candidates(K key) const {
  // upper_bound yields the first bound above key, so the one before it is the segment holding key.
  // For key 17 in the example that is segment 15, giving records 0 and 1.
  auto it = std::upper_bound(bounds_.begin(), bounds_.end(), key);
  // Keys below the first bound lie in no range; keys past the last end land in the trailing empty
  // segment.
  if (it == bounds_.begin()) return {nullptr, nullptr};
  const size_t s = static_cast<size_t>(it - bounds_.begin()) - 1;
  return {records_.data() + offsets_[s], records_.data() + offsets_[s + 1]};
}

// Only these two key types are instantiated: IPv4 values and packed IPv6 addresses.
template class HVRangeIndex<uint32_t>;
template class HVRangeIndex<unsigned __int128>;

// -------------------------------------------------------------------------- HVServiceTable

void HVServiceTable::Seal() {
  names_.clear();
  patterns_.clear();
  ids_.clear();
  size_t ranges4 = 0;
  size_t ranges6 = 0;
  for (uint32_t r = 0; r < records_.size(); ++r) {
    const HV_SESSION_SERVICE& s = records_[r];
    // Records with id 0 enter no index, name list or id list, so no query returns them; only Find
    // reaches them, by scanning.
    if (s.id == 0) continue;  // never an answer
    // ranges4 counts the ranges actually added, at most 16 per record, to size the budget.
    for (uint32_t i = 0; i < s.ipv4.count && i < 16; ++i, ++ranges4) {
      index4_.Add(s.ipv4.ranges[i].start, s.ipv4.ranges[i].end, r);
    }
    for (uint32_t i = 0; i < s.ipv6.count && i < 16; ++i, ++ranges6) {
      index6_.Add(ToKey6(s.ipv6.ranges[i].start), ToKey6(s.ipv6.ranges[i].end), r);
    }
    if (!s.name.empty()) names_.emplace_back(Lower(s.name), r);
    // Include entries are listed under the record just like its own name, so QueryName finds the
    // record by either.
    for (const std::string& inc : s.includes) names_.emplace_back(Lower(inc), r);
    // A pattern name is also kept in names_, so a host equal to the pattern text hits both lists;
    // QueryName then steps past that record in both.
    if (IsPatternName(s.name)) patterns_.push_back(r);
    ids_.emplace_back(s.id, r);
  }
  indexed4_ = index4_.Build(kIndexFloor + kIndexEntriesPerRange * ranges4);
  indexed6_ = index6_.Build(kIndexFloor + kIndexEntriesPerRange * ranges6);
  SortNames(names_);
  // Sorting keeps equal identifiers in record order, so Find lands on the first record with that
  // identifier.
  std::sort(ids_.begin(), ids_.end());
}

const HV_SESSION_SERVICE* HVServiceTable::ScanAddress(const HV_PEER_ADDR& dst) const {
  const bool v6 = dst.ip.family == AF_INET6;
  // Walks records in table order so that the first covering record holding the port wins, the same
  // answer the index gives.
  for (const HV_SESSION_SERVICE& s : records_) {
    if (s.id == 0) continue;
    bool hit = false;
    if (v6) {
      for (uint32_t i = 0; i < s.ipv6.count && i < 16 && !hit; ++i) {
        const HV_IP_RANGE6& r = s.ipv6.ranges[i];
        // Ranges are sorted, so a start above the address ends this record's ranges; memcmp over
        // big-endian bytes compares numerically.
        if (std::memcmp(r.start, dst.ip.addr.ipv6, 16) > 0) break;
        hit = std::memcmp(dst.ip.addr.ipv6, r.end, 16) <= 0;
      }
    } else {
      for (uint32_t i = 0; i < s.ipv4.count && i < 16 && !hit; ++i) {
        const HV_IP_RANGE4& r = s.ipv4.ranges[i];
        if (r.start > dst.ip.addr.ipv4) break;
        hit = dst.ip.addr.ipv4 <= r.end;
      }
    }
    if (hit && s.HasPort(dst.port)) return &s;
  }
  return nullptr;
}

uint32_t HVServiceTable::QueryAddress(const HV_PEER_ADDR& dst) const {
  const bool v6 = dst.ip.family == AF_INET6;
  // Falls back to scanning when that family's Build exceeded its budget.
  if (v6 ? !indexed6_ : !indexed4_) {
    const HV_SESSION_SERVICE* s = ScanAddress(dst);
    return s != nullptr ? s->id : 0;
  }
  auto [it, end] =
      v6 ? index6_.Candidates(ToKey6(dst.ip.addr.ipv6)) : index4_.Candidates(dst.ip.addr.ipv4);
  // Candidates ascend by record and already cover the address, so the first one holding the port
  // is the table-order answer.
  for (; it != end; ++it) {
    const HV_SESSION_SERVICE& s = records_[*it];
    if (s.HasPort(dst.port)) return s.id;
  }
  return 0;
}

const HV_SESSION_SERVICE* HVServiceTable::QueryName(const char* host, uint16_t port) const {
  if (host == nullptr) return nullptr;
  char lower[128];
  const std::pair<std::string, uint32_t>* it = nullptr;
  const std::pair<std::string, uint32_t>* end = nullptr;
  // A host of 128 or more bytes can equal no stored name, which leaves the exact range empty while
  // patterns are still tried.
  if (LowerInto(host, lower)) std::tie(it, end) = NameRange(names_, lower);
  // Merge the records naming host exactly with the pattern records, in record order.
  auto pat = patterns_.begin();
  for (;;) {
    // Advances to the next pattern record that matches host; a pattern that does not match is
    // passed once and not tried again.
    while (pat != patterns_.end() && !hv_str_wildcard_match(host, records_[*pat].name.c_str())) {
      ++pat;
    }
    // UINT32_MAX marks an exhausted list. For example, exact records 5 and 9 plus matching pattern
    // 7 are tried as 5, 7, 9 until one holds port.
    const uint32_t a = it != end ? it->second : UINT32_MAX;
    const uint32_t b = pat != patterns_.end() ? *pat : UINT32_MAX;
    if (a == UINT32_MAX && b == UINT32_MAX) return nullptr;
    const uint32_t r = std::min(a, b);
    if (records_[r].HasPort(port)) return &records_[r];
    while (it != end && it->second == r) ++it;
    if (pat != patterns_.end() && *pat == r) ++pat;
  }
}

const HV_SESSION_SERVICE* HVServiceTable::Find(uint32_t id) const {
  // Pairing the id with record 0 makes lower_bound land on the first record with that id.
  auto it = std::lower_bound(ids_.begin(), ids_.end(), std::make_pair(id, 0u));
  if (it != ids_.end() && it->first == id) return &records_[it->second];
  // id 0 is absent from ids_, so it is answered by scanning for the first record whose id is 0.
  if (id != 0) return nullptr;
  for (const HV_SESSION_SERVICE& s : records_) {
    if (s.id == 0) return &s;
  }
  return nullptr;
}

// --------------------------------------------------------------------------- HVIPHostPairs

bool HVIPHostPairs::Put(const char* ip, const char* host) {
  // Host text is cut at 127 bytes, and a null host counts as the empty text.
  std::string name(host != nullptr ? host : "", host != nullptr ? strnlen(host, 127) : 0);
  // Duplicates are detected by exact text, so hosts differing only in case are both kept, and a
  // rejected duplicate leaves the earlier address.
  if (!hosts_.insert(name).second) return false;
  HV_IP_HOST_PAIR pair;
  // An address text that does not parse leaves ip with family 0.
  hv_ip_pton(ip, &pair.ip);
  pair.host = std::move(name);
  pairs_.push_back(std::move(pair));
  return true;
}

void HVIPHostPairs::Clear() {
  pairs_.clear();
  hosts_.clear();
  names_.clear();
  patterns_.clear();
}

// Rebuilds the lists from pairs_, so a set that was copied and then extended is indexed afresh;
// Lookup relies on this having run.
void HVIPHostPairs::Seal() {
  names_.clear();
  patterns_.clear();
  for (uint32_t i = 0; i < pairs_.size(); ++i) {
    names_.emplace_back(Lower(pairs_[i].host), i);
    if (IsPatternName(pairs_[i].host)) patterns_.push_back(i);
  }
  SortNames(names_);
}

const HV_IP_HOST_PAIR* HVIPHostPairs::Lookup(const char* host) const {
  if (host == nullptr) return nullptr;
  char lower[128];
  uint32_t best = UINT32_MAX;
  // Exact matches give the lowest pair index naming host, and only patterns at lower indexes can
  // beat it, so the loop stops at best. For example, an exact hit at 4 and a matching pattern at 2
  // return pair 2.
  if (LowerInto(host, lower)) {
    auto [it, end] = NameRange(names_, lower);
    if (it != end) best = it->second;
  }
  for (uint32_t i : patterns_) {
    if (i >= best) break;
    if (hv_str_wildcard_match(host, pairs_[i].host.c_str())) {
      best = i;
      break;
    }
  }
  return best != UINT32_MAX ? &pairs_[best] : nullptr;
}
