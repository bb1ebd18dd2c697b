/*
 * Holds at most one dynamic-store session, created on open and dropped on close. Every read, write
 * and removal first checks for it and does nothing, or answers none, when there is none.
 */
#include "helper/netconfig/hvx_utun_sc_util.h"

bool HVXUTUNSCUtil::openStore() {
  // Opening twice keeps the first session rather than creating another.
  if (!store_) store_ = HVXStoreSession::create(kSessionName);
  return store_ != nullptr;
}

void HVXUTUNSCUtil::closeStore() {
  store_.reset();
}

std::optional<HVJSON> HVXUTUNSCUtil::getStoreKey(const std::string& key) {
  if (!store_) return std::nullopt;
  std::optional<HVJSON> value = store_->backend().copyValue(key);
  if (!value) return std::nullopt;
  if (value->is_object() || value->is_array() || value->is_string() || value->is_boolean() ||
      value->is_number()) {
    return value;
  }
  return std::nullopt;
}

void HVXUTUNSCUtil::setStoreKeyValue(const std::string& key, const HVXStoreValue& value) {
  if (!store_) return;
  switch (value.kind()) {
    case HVXStoreValue::Kind::kNil:
      removeStoreKey(key);
      return;
    case HVXStoreValue::Kind::kPlist:
      store_->backend().setValue(key, value.plist());
      return;
    case HVXStoreValue::Kind::kData:
    case HVXStoreValue::Kind::kDate:
      store_->backend().notifyValue(key);
      return;
  }
}

void HVXUTUNSCUtil::removeStoreKey(const std::string& key) {
  if (store_) store_->backend().removeValue(key);
}
