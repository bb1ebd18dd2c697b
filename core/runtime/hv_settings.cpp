/*
 * Keeps every setting as text in one mutex-guarded map held by a store that lives for the whole
 * process. Writers store strings: SetBool writes "1" or "0", which GetBool reads back. Readers go
 * through Find, which copies the value out under the lock, so the typed getters parse their copy
 * without holding it and fall back when the text does not fit.
 */
#include "core/runtime/hv_settings.h"

#include <map>
#include <mutex>
#include <strings.h>

#include <cmath>
#include <cstdlib>

namespace {

struct Store {
  std::mutex mu;
  std::map<std::string, std::string> values;
};

// Never destroyed: threads still running at exit may read settings.
Store& store() {
  // Allocated on first use and never deleted, so no exit-time destructor can tear down the mutex
  // or the map under a thread still reading.
  static Store* s = new Store();
  return *s;
}

}  // namespace

void HVSettings::SetString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(store().mu);
  store().values[key] = value;
}

std::optional<std::string> HVSettings::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(store().mu);
  auto it = store().values.find(key);
  if (it == store().values.end()) return std::nullopt;
  return it->second;
}

std::string HVSettings::GetString(const std::string& key, const std::string& fallback) {
  auto v = Find(key);
  return v ? *v : fallback;
}

bool HVSettings::GetBool(const std::string& key, bool fallback) {
  auto v = Find(key);
  if (!v) return fallback;
  const char* s = v->c_str();
  // The whole value must match, ignoring case: "TRUE" gives true, "y" or " on" gives the fallback.
  for (const char* t : {"1", "true", "yes", "on"})
    if (strcasecmp(s, t) == 0) return true;
  for (const char* f : {"0", "false", "no", "off"})
    if (strcasecmp(s, f) == 0) return false;
  return fallback;
}

void HVSettings::SetBool(const std::string& key, bool value) { SetString(key, value ? "1" : "0"); }

double HVSettings::GetNumber(const std::string& key, double fallback) {
  auto v = Find(key);
  // The empty check is needed because strtod on "" converts nothing and leaves end on the
  // terminator, which would pass as 0.
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  const double number = strtod(v->c_str(), &end);
  // Trailing text fails the check: "12abc" stops at 'a'. "inf" and "nan" parse but are not finite,
  // so they give the fallback. strtod also skips leading blanks and reads hex, so "  0x10" gives
  // 16.
  return end != nullptr && *end == '\0' && std::isfinite(number) ? number : fallback;
}

void HVSettings::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(store().mu);
  store().values.erase(key);
}

void HVSettings::Clear() {
  std::lock_guard<std::mutex> lock(store().mu);
  store().values.clear();
}
