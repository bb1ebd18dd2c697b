/*
 * Contexts are kept in a port-sorted vector for binary search, and come from blocks of eight that
 * stay put until the table is destroyed, so pointers stay valid. free_ holds unused slots, and
 * Remove zeroes a slot before returning it there.
 */
#include "core/engine/ctx/hv_tap_quick_table.h"

#include <algorithm>
#include <cstring>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/runtime/hv_log.h"

namespace {

bool PortLess(const HV_TAP_CTX* a, uint16_t port) {
  return a->port < port;
}

}  // namespace

HVTapQuickTable::HVTapQuickTable(const char* name) : name_(name != nullptr ? name : "") {}

HVTapQuickTable::~HVTapQuickTable() = default;

HV_TAP_CTX* HVTapQuickTable::Find(uint16_t port) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), port, PortLess);
  return it != items_.end() && (*it)->port == port ? *it : nullptr;
}

HV_TAP_CTX* HVTapQuickTable::TakeBlock() {
  if (free_.empty()) {
    // The trailing () zeroes each new block, just as Remove zeroes a slot it reuses.
    std::unique_ptr<HV_TAP_CTX[]> block(new HV_TAP_CTX[kBlock]());
    for (size_t i = 0; i < kBlock; ++i) free_.insert(&block[i]);
    blocks_.push_back(std::move(block));
  }
  HV_TAP_CTX* ctx = *free_.begin();
  free_.erase(free_.begin());
  return ctx;
}

HV_TAP_CTX* HVTapQuickTable::Insert(uint32_t ipv4, uint16_t port) {
  HV_TAP_CTX* ctx = TakeBlock();
  ctx->mode = HV_TAP_MODE_NEW;
  ctx->ipv4 = ipv4;
  ctx->port = port;
  ctx->timeout_conn = g_hv_tap_conn_timeout.load();
  ctx->timeout_data = g_hv_tap_data_timeout.load();
  // A port at or above the last one is appended without a search, so an equal port goes after its
  // twins. Ports 10, 20: inserting 15 goes before 20.
  if (items_.empty() || items_.back()->port <= port) {
    items_.push_back(ctx);
  } else {
    items_.insert(std::lower_bound(items_.begin(), items_.end(), port, PortLess), ctx);
  }
  return ctx;
}

void HVTapQuickTable::Remove(HV_TAP_CTX* ctx) {
  // The search is by pointer, because ports may repeat. A context not in the table is ignored, so
  // a second Remove does nothing.
  auto it = std::find(items_.begin(), items_.end(), ctx);
  if (it == items_.end()) return;
  items_.erase(it);
  std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  free_.insert(ctx);
}

void HVTapQuickTable::Dump(size_t first, size_t count) const {
  std::string list;
  for (size_t i = first; i < items_.size() && i < first + count; ++i) {
    list += std::to_string(items_[i]->port) + ", ";
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s %s", name_.c_str(), list.c_str());
}
