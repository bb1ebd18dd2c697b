/*
 * Tracks which network services exist in the dynamic store. The services live in one process-wide
 * DetectorState that other threads read under its mutex. LoadServices opens its own session,
 * collects the unique service IDs found in the keys, and compares a SHA-1 of that list with the
 * previous digest. Only when the digest differs does it replace the list and post
 * kChangedNotification. startDetect takes a snapshot first, then installs a watch whose callback
 * sets the changed flag and reloads on each service IPv4 key.
 */
#include "helper/netconfig/hvx_netif_detector.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "client/kits/hv_notification_center.h"
#include "client/kits/hv_string_kit.h"
#include "helper/netconfig/hvx_store.h"

namespace {

// Process-wide, as one detector runs at a time; the list is read from other threads too.
struct DetectorState {
  std::mutex mu;
  std::vector<std::string> services;  // guarded by mu
  std::optional<std::string> digest;  // guarded by mu; none before the first snapshot
  std::atomic<bool> changed{false};
  // Main thread only: the notification session and its watch.
  std::shared_ptr<HVXStoreSession> session;
  uint64_t watch = 0;
};

DetectorState& State() {
  // Allocated once and never destroyed, so the state stays valid for watch callbacks and other
  // threads until the process ends.
  static DetectorState* state = new DetectorState();
  return *state;
}

// The service ID of a key below "State:/Network/Service/", else "".
std::string ServiceOf(const std::string& key) {
  // Uses find rather than a prefix match, so the service prefix may appear anywhere in the key.
  const size_t at = key.find(kHVXServicePrefix);
  if (at == std::string::npos) return "";
  const size_t begin = at + std::char_traits<char>::length(kHVXServicePrefix);
  const size_t slash = key.find('/', begin);
  // For a key of the prefix followed by "ABC/IPv4" the result is "ABC"; with no further slash it
  // is the rest of the key.
  return key.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
}

// A key "State:/Network/Service/<id>/IPv4..." with a non-empty id.
bool IsServiceIPv4Key(const std::string& key) {
  const std::string prefix = kHVXServicePrefix;
  if (key.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t ipv4 = key.find("/IPv4", prefix.size());
  // Requiring "/IPv4" to start after the prefix guarantees a non-empty id between them.
  return ipv4 != std::string::npos && ipv4 > prefix.size();
}

// Declared here because the watch callback in startDetect calls it, while its body comes after the
// class methods.
void LoadServices();

}  // namespace

HVXNetifDetector::HVXNetifDetector() {
  DetectorState& s = State();
  s.session.reset();
  s.watch = 0;
  std::lock_guard<std::mutex> lock(s.mu);
  s.services.clear();
}

HVXNetifDetector::~HVXNetifDetector() {
  stopDetect();
}

void HVXNetifDetector::startDetect() {
  loadNetifService();
  DetectorState& s = State();
  // Already watching: only the snapshot above is refreshed.
  if (s.session) return;
  s.session = HVXStoreSession::create("hvx_netif_detector_change");
  // If no session can be created, the service list is loaded but no changes are watched.
  if (!s.session) return;
  s.watch = s.session->backend().addWatch({"State:/Network/Service"}, {".*/IPv4"},
                                          [](const HVXStoreKeys& changed) {
                                            for (const std::string& key : changed) {
                                              if (!IsServiceIPv4Key(key)) continue;
                                              // The flag is set before the reload, so it is
                                              // already set by the time the notification goes out.
                                              State().changed = true;
                                              // A batch with several IPv4 keys reloads once per
                                              // key. Later reloads post nothing unless the list
                                              // differs.
                                              LoadServices();
                                            }
                                          });
}

void HVXNetifDetector::stopDetect() {
  DetectorState& s = State();
  // The watch is removed through its own session before that session is dropped.
  if (s.session && s.watch != 0) s.session->backend().removeWatch(s.watch);
  s.watch = 0;
  s.session.reset();
}

void HVXNetifDetector::loadNetifService() {
  LoadServices();
}

namespace {

void LoadServices() {
  // Each load uses a separate session from the watching one, so a load works even when detection
  // never started.
  std::shared_ptr<HVXStoreSession> load = HVXStoreSession::create("hvx_netif_detector_load");
  if (!load) return;
  std::vector<std::string> found;
  for (const auto& [key, value] :
       load->backend().copyMultiple({"State:/Network/Service"}, {".*"})) {
    if (key.find(kHVXServicePrefix) == std::string::npos) continue;
    const std::string id = ServiceOf(key);
    if (id.empty()) continue;
    bool known = false;
    // A linear duplicate check keeps the first-seen order, which follows the map's key order, so
    // the digest stays stable for the same set.
    for (const std::string& f : found) known = known || f == id;
    if (!known) found.push_back(id);
  }
  const std::string digest = HVStringKit::sha1String(hv_json_dump(HVJSON(found)));
  DetectorState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // The first snapshot has no digest and always posts. A list with the same digest returns
    // without posting.
    if (s.digest && *s.digest == digest) return;
    s.services = found;
    s.digest = digest;
  }
  // Posted after the mutex is released, so observers can call allNetworkService without blocking.
  HVNotificationCenter::defaultCenter().post(HVXNetifDetector::kChangedNotification);
}

}  // namespace

std::vector<std::string> HVXNetifDetector::allNetworkService() const {
  DetectorState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.services;
}

bool HVXNetifDetector::isChangedNetif() const {
  return State().changed;
}

bool hvx_netif_has_service(const std::optional<std::string>& service) {
  // An absent service is treated as present.
  if (!service) return true;
  DetectorState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const std::string& id : s.services) {
    if (id == *service) return true;
  }
  return false;
}
