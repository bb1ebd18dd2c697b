#pragma once
// A second context table kept sorted by local port (binary search), with context blocks taken
// from a pool that grows eight at a time. Nothing in the core uses it yet; the context table
// (HVTapCtxManager) is the one the dock owns. Single-threaded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx.h"

class HVTapQuickTable {
 public:
  explicit HVTapQuickTable(const char* name);
  ~HVTapQuickTable();
  HVTapQuickTable(const HVTapQuickTable&) = delete;
  HVTapQuickTable& operator=(const HVTapQuickTable&) = delete;

  // The context of that port, or null.
  HV_TAP_CTX* Find(uint16_t port) const;
  // A new zeroed context (mode 0x7F) for ipv4:port at its sorted place.
  HV_TAP_CTX* Insert(uint32_t ipv4, uint16_t port);
  // Takes the context out and returns its block, zeroed, to the pool.
  void Remove(HV_TAP_CTX* ctx);
  // Logs "<name> <port>, <port>, ..." for count entries from first.
  void Dump(size_t first, size_t count) const;
  size_t Size() const { return items_.size(); }
  size_t PoolSize() const { return blocks_.size() * kBlock; }

 private:
  static constexpr size_t kBlock = 8;
  HV_TAP_CTX* TakeBlock();

  std::string name_;
  std::vector<HV_TAP_CTX*> items_;  // sorted by port
  std::vector<std::unique_ptr<HV_TAP_CTX[]>> blocks_;
  std::unordered_set<HV_TAP_CTX*> free_;
};
