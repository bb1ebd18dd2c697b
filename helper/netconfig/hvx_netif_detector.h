#pragma once
// Watches the dynamic store for changes of the IPv4 state of network services, keeps the list
// of service IDs that exist, and posts "HVXNetifDetectorChangedNoti" (no object) on the default
// notification centre when that list changes. Its state is process-wide (one detector at a
// time); start and stop it on the main thread, where its notices arrive.

#include <optional>
#include <string>
#include <vector>

class HVXNetifDetector {
 public:
  static constexpr const char* kChangedNotification = "HVXNetifDetectorChangedNoti";

  // Forgets the notification session and clears the service list.
  HVXNetifDetector();
  // stopDetect.
  ~HVXNetifDetector();
  HVXNetifDetector(const HVXNetifDetector&) = delete;
  HVXNetifDetector& operator=(const HVXNetifDetector&) = delete;

  // Takes a snapshot and, unless it watches already, watches "State:/Network/Service" and
  // every ".*/IPv4" key.
  void startDetect();
  void stopDetect();
  // Reads the services; posts the notification on the first snapshot and whenever the list's
  // digest changed.
  void loadNetifService();
  std::vector<std::string> allNetworkService() const;
  // Set once any watched IPv4 key changed; never cleared.
  bool isChangedNetif() const;
};

// Whether the service is in the detector's list (a nil service counts as found).
bool hvx_netif_has_service(const std::optional<std::string>& service);
