#pragma once
// The dynamic store on Linux. The system's keys (see hvx_system_keys.h) are computed on every
// read from netlink and the resolver; every other key (the tunnel's service, every "Setup:"
// key) is ours and kept in the store file. Writes of our service keys make the applier install
// routes and DNS; a write of a system service's "DNS" or of "State:/Network/Global/DNS" changes
// the servers we append to the system's DNS; other system keys are read-only (logged). Removing
// the record of pruned routes (HVX_PRUNED_ROUTES_KEY) puts those routes back.
// Change notices arrive on the main queue, for our writes and, through a netlink monitor, for
// the system's keys.

#include <memory>
#include <string>

#include "helper/netconfig/hvx_store.h"

struct HVXLinuxStoreOptions {
  enum class DNSMode { kAuto, kResolvConf, kResolved };

  std::string folder = "/run/halvlink";
  std::string resolv_conf = "/etc/resolv.conf";
  // kAuto: resolved when resolv_conf is a link into resolved_folder.
  DNSMode dns_mode = DNSMode::kAuto;
  std::string resolved_folder = "/run/systemd/resolve/";
  std::string resolvectl = "/usr/bin/resolvectl";
};

class HVNetlinkMonitor;
class HVQueueHandle;
class HVXStoreFile;

class HVXLinuxStore : public HVXStoreBackend {
 public:
  explicit HVXLinuxStore(HVXLinuxStoreOptions options = {});
  ~HVXLinuxStore() override;

  std::optional<HVJSON> copyValue(const std::string& key) override;
  std::map<std::string, HVJSON> copyMultiple(const HVXStoreKeys& keys,
                                             const HVXStoreKeys& patterns) override;
  bool setValue(const std::string& key, const HVJSON& value) override;
  bool removeValue(const std::string& key) override;
  bool notifyValue(const std::string& key) override;
  void sweep() override;
  uint64_t addWatch(const HVXStoreKeys& keys, const HVXStoreKeys& patterns,
                    HVXStoreCallback callback) override;
  void removeWatch(uint64_t token) override;

  // The sweep without a store object and without notices, for the keeper: our tagged routes,
  // our DNS settings and our published services go, and the routes we pruned come back. The
  // names of the services' keys that were removed (and the pruned record's).
  static HVXStoreKeys sweepSystem(const HVXLinuxStoreOptions& options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
