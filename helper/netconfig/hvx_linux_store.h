#pragma once
// The dynamic store on Linux. The system's keys (see hvx_system_keys.h) are computed on every
// read from netlink and the resolver; every other key (the tunnel's service, every "Setup:"
// key) is ours and kept in the store file. Writes of our service keys make the applier install
// routes and DNS; a write of a system service's "DNS" or of "State:/Network/Global/DNS" changes
// the servers we append to the system's DNS; other system keys are read-only (logged). Removing
// the record of pruned routes (HVX_PRUNED_ROUTES_KEY) puts those routes back.
// Change notices arrive on the main queue, for our writes and, through a netlink monitor, for
// the system's keys.
//
// Owners: the store acts for one account (the helper's real uid) and records it as the owner of
// every entry it writes. It changes or removes only that account's own entries (root: all), and
// its sweep takes back only that account's services, appended servers, resolver links, pruned
// routes and the tagged routes on that account's devices; the rest stays for its owner.

#include <unistd.h>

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
  // The account the store acts for and records as the owner of what it writes.
  uid_t caller = getuid();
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
  bool mayTakeBackLink(const std::string& ifname) override;
  uint64_t addWatch(const HVXStoreKeys& keys, const HVXStoreKeys& patterns,
                    HVXStoreCallback callback) override;
  void removeWatch(uint64_t token) override;

  // The sweep without a store object and without notices, for the keeper: the caller's tagged
  // routes, DNS settings and published services go, and the routes it pruned come back (root:
  // everyone's). The names of the services' keys that were removed (and the pruned record's).
  static HVXStoreKeys sweepSystem(const HVXLinuxStoreOptions& options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
