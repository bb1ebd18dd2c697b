/*
 * Implements the Linux dynamic store by sorting each key with Classify: keys of ours live in the
 * JSON state that HVXStoreFile reads and updates, while system keys are rebuilt on every read from
 * a netlink snapshot and the DNS backend's view. Writes run inside file.update callbacks, check
 * the recorded owner with MayTouch, and then reapply routes and DNS from the whole state, so the
 * system follows the stored state rather than the single write. The state holds "keys",
 * "dns_appends" and "resolved_links", and owners are recorded per section of it. Notices reach the
 * watchers after each successful write and whenever the netlink monitor shows a change in the
 * recomputed system keys. sweepSystem works without an instance, building its own backend and
 * store file.
 */
#include "helper/netconfig/hvx_linux_store.h"

#include <cstring>

#include "helper/netconfig/hvx_applier.h"
#include "helper/netconfig/hvx_dns_backend.h"
#include "helper/netconfig/hvx_net_checks.h"
#include "helper/netconfig/hvx_route_command.h"
#include "helper/netconfig/hvx_store_file.h"
#include "helper/netconfig/hvx_store.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/netconfig/hvx_system_keys.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/netlink/hv_netlink.h"

namespace {

enum class KeyClass { kOurs, kSystem, kServiceDNS, kGlobalDNS };

// Which part of the store a key belongs to; service gets a system service's ID.
KeyClass Classify(const std::string& key, std::string* service) {
  // The exact global DNS key is tested before the Global prefix; otherwise it would fall into
  // kSystem and could not be written.
  if (key == "State:/Network/Global/DNS") return KeyClass::kGlobalDNS;
  if (key.rfind("State:/Network/Global/", 0) == 0 ||
      key.rfind("State:/Network/Interface/", 0) == 0) {
    return KeyClass::kSystem;
  }
  // Keys outside the service prefix, such as "Setup:" keys, are ours.
  if (key.rfind(kHVXServicePrefix, 0) != 0) return KeyClass::kOurs;
  const size_t begin = std::strlen(kHVXServicePrefix);
  const size_t slash = key.find('/', begin);
  const std::string id =
      key.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
  // A system service is an interface; our services have IDs no interface can have.
  if (!hvx_valid_ifname(id)) return KeyClass::kOurs;
  *service = id;
  // With an interface ID such as eth0, "<prefix>eth0/DNS" gives kServiceDNS; "<prefix>eth0/IPv4"
  // and a bare "<prefix>eth0" give kSystem.
  return slash != std::string::npos && key.substr(slash + 1) == "DNS" ? KeyClass::kServiceDNS
                                                                      : KeyClass::kSystem;
}

std::unique_ptr<HVXDNSBackend> MakeDNS(const HVXLinuxStoreOptions& o) {
  // kAuto trusts hvx_resolved_manages; an explicit mode skips that check.
  const bool resolved = o.dns_mode == HVXLinuxStoreOptions::DNSMode::kResolved ||
                        (o.dns_mode == HVXLinuxStoreOptions::DNSMode::kAuto &&
                         hvx_resolved_manages(o.resolv_conf, o.resolved_folder));
  return resolved ? hvx_dns_backend_resolved(o.resolvectl)
                  : hvx_dns_backend_resolv_conf(o.resolv_conf);
}

HVXNetSnapshot LoadSnapshot() {
  HVNetlink netlink;
  HVXNetSnapshot snap;
  // A load failure is logged and the snapshot is still returned as load left it, so readers see
  // fewer system keys instead of an error.
  if (int rc = snap.load(netlink); rc != 0) {
    hvx_syslog("[info ][store]cannot read the network state:%s", strerror(rc));
  }
  return snap;
}

// Entries that are not strings are dropped without notice.
std::vector<std::string> Texts(const HVJSON& list) {
  std::vector<std::string> out;
  for (const HVJSON& x : list) {
    if (x.is_string()) out.push_back(x.get<std::string>());
  }
  return out;
}

// list without one occurrence of each of the system's servers: what we append.
HVJSON Appended(const HVJSON& list, const std::vector<std::string>& system) {
  // Only one copy is removed per system entry: list [a, b, a] with system [a] leaves [b, a].
  std::vector<std::string> rest = Texts(list);
  for (const std::string& s : system) {
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      if (*it == s) {
        rest.erase(it);
        break;
      }
    }
  }
  return rest;
}

// Puts back the system routes that full-tunnel pruning recorded in the state and forgets the
// record; false when there was none.
bool RestorePruned(HVJSON& state) {
  HVJSON& keys = state["keys"];
  auto it = keys.find(HVX_PRUNED_ROUTES_KEY);
  if (it == keys.end()) return false;
  HVNetlink netlink;
  hvx_restore_pruned_routes(netlink, *it);
  keys.erase(it);
  return true;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& x : list) {
    if (x == item) return true;
  }
  return false;
}

bool IsService(const std::string& key) {
  return key.rfind(kHVXServicePrefix, 0) == 0;
}

// The owner of a resolver link: the owner of the service entity that names it.
uid_t LinkOwner(const HVJSON& state, const std::string& link) {
  for (const auto& [key, entity] : hv_json_get_obj(state, "keys").items()) {
    if (IsService(key) && entity.is_object() && hv_json_get_str(entity, "InterfaceName") == link) {
      return hvx_store_owner(state, HVX_STORE_KEYS, key);
    }
  }
  return 0;
}

// Whether caller may change the entry name of a section: a new entry, its own, or any for root.
bool MayTouch(const HVJSON& state, const char* section, const std::string& name, uid_t caller) {
  // An entry not yet in the section is free to anyone; existing ones go through
  // hvx_store_may_touch.
  if (!hv_json_get_obj(state, section).contains(name)) return true;
  const uid_t owner = hvx_store_owner(state, section, name);
  if (hvx_store_may_touch(caller, owner)) return true;
  hvx_syslog("[info ][store]%s belongs to uid %u, not to uid %u; left alone", name.c_str(),
             static_cast<unsigned>(owner), static_cast<unsigned>(caller));
  return false;
}

// Makes the resolver hold the plan of the state; previous links and the state's recorded links
// lose settings of ours unless the plan's link is one of them.
void ApplyDNS(HVXDNSBackend& dns, HVJSON& state, std::vector<std::string> previous = {}) {
  const HVXDNSPlan plan = hvx_wanted_dns(state);
  // Recorded links become previous links, and their owners are dropped, because the record is
  // rebuilt below.
  for (const std::string& l : Texts(hv_json_get_arr(state, "resolved_links"))) {
    if (!Contains(previous, l)) previous.push_back(l);
    hvx_store_forget_owner(state, HVX_STORE_RESOLVED_LINKS, l);
  }
  dns.apply(plan, previous);
  state["resolved_links"] = HVJSON::array();
  // The record is kept only for a backend that puts servers on a link, and it then holds just the
  // plan's link, owned by the service that names it.
  if (!dns.showsUnlinkedServers() && !plan.link.empty()) {
    state["resolved_links"].push_back(plan.link);
    hvx_store_set_owner(state, HVX_STORE_RESOLVED_LINKS, plan.link, LinkOwner(state, plan.link));
  }
}

// The sweep of an account other than root, on the store's state: its own services, appended
// servers and resolver links go with their tagged routes, the routes it pruned come back, and
// the resolver is left holding what the other entries ask for.
int SweepOwn(HVNetlink& netlink, HVXDNSBackend& dns, HVJSON& state, uid_t caller,
             HVXStoreKeys* removed) {
  // devices gathers the interfaces whose tagged routes and resolver settings go: those of the
  // caller's services, then its recorded resolver links.
  std::vector<std::string> devices;
  HVJSON mine = HVJSON::object();
  HVJSON& keys = state["keys"];
  for (auto it = keys.begin(); it != keys.end();) {
    if (!IsService(it.key()) || hvx_store_owner(state, HVX_STORE_KEYS, it.key()) != caller) {
      ++it;
      continue;
    }
    const std::string link =
        it.value().is_object() ? hv_json_get_str(it.value(), "InterfaceName") : "";
    if (hvx_valid_ifname(link) && !Contains(devices, link)) devices.push_back(link);
    // Removed services are copied into mine so their wanted routes can be computed after they
    // leave keys.
    mine[it.key()] = it.value();
    removed->push_back(it.key());
    hvx_store_forget_owner(state, HVX_STORE_KEYS, it.key());
    it = keys.erase(it);
  }
  HVJSON kept_links = HVJSON::array();
  for (const std::string& l : Texts(hv_json_get_arr(state, "resolved_links"))) {
    // Links owned by others stay recorded; the caller's are dropped from the record and reverted
    // through ApplyDNS below.
    if (hvx_store_owner(state, HVX_STORE_RESOLVED_LINKS, l) != caller) {
      kept_links.push_back(l);
    } else if (!Contains(devices, l)) {
      devices.push_back(l);
    }
  }
  state["resolved_links"] = kept_links;
  HVJSON& appends = state["dns_appends"];
  for (auto it = appends.begin(); it != appends.end();) {
    if (hvx_store_owner(state, HVX_STORE_DNS_APPENDS, it.key()) != caller) {
      ++it;
      continue;
    }
    hvx_store_forget_owner(state, HVX_STORE_DNS_APPENDS, it.key());
    it = appends.erase(it);
  }
  if (keys.contains(HVX_PRUNED_ROUTES_KEY) &&
      hvx_store_owner(state, HVX_STORE_KEYS, HVX_PRUNED_ROUTES_KEY) == caller) {
    // The owner is forgotten before RestorePruned erases the record, and the key is reported only
    // when a record was really there.
    hvx_store_forget_owner(state, HVX_STORE_KEYS, HVX_PRUNED_ROUTES_KEY);
    if (RestorePruned(state)) removed->push_back(HVX_PRUNED_ROUTES_KEY);
  }
  const int routes =
      hvx_sweep_routes_of(netlink, devices, hvx_wanted_routes(mine), hvx_wanted_routes(keys));
  // The swept devices are passed as previous links, so they lose our resolver settings unless the
  // remaining plan still uses one of them.
  ApplyDNS(dns, state, devices);
  return routes;
}

}  // namespace

struct HVXLinuxStore::Impl {
  // options is declared before file and dns, so both are built from the moved-in options and not
  // from the moved-from argument.
  explicit Impl(HVXLinuxStoreOptions o)
      : options(std::move(o)), file(options.folder), dns(MakeDNS(options)) {}

  // The DNS keys. Where the resolver shows our servers without a link, an appended server
  // that is gone from it was taken out by someone else and is forgotten, so that it is
  // appended again rather than removed twice. A server that fails the checks is never
  // installed; it reads as present so that nobody appends it again every second.
  std::map<std::string, HVJSON> dnsKeys(const HVXNetSnapshot& snap) {
    std::map<std::string, HVJSON> keys;
    auto compute = [&](HVJSON& state) {
      const std::string primary = hvx_primary_interface(snap);
      const HVXDNSView view = dns->read(primary, hvx_wanted_dns(state).link);
      bool pruned = false;
      std::map<std::string, std::vector<std::string>> appends;
      // Each list is rewritten in the state as well, so dropped servers stay forgotten once update
      // stores the state.
      for (auto& [service, servers] : state["dns_appends"].items()) {
        std::vector<std::string> kept;
        for (const std::string& s : Texts(servers)) {
          const bool present =
              !dns->showsUnlinkedServers() || hvx_ip_family(s) == 0 || Contains(view.installed, s);
          if (present) kept.push_back(s);
          pruned = pruned || !present;
        }
        appends[service] = kept;
        servers = kept;
      }
      keys = hvx_system_dns_keys(primary, view.system, view.installed, appends);
      // The result tells update whether anything changed, so the file is rewritten only when a
      // server was dropped.
      return pruned;
    };
    // When the update fails, the keys are computed on a copy read from the file, and nothing is
    // stored.
    if (!file.update(compute)) {
      HVJSON state = file.read();
      compute(state);
    }
    return keys;
  }

  std::map<std::string, HVJSON> systemKeys(bool with_dns) {
    const HVXNetSnapshot snap = LoadSnapshot();
    std::map<std::string, HVJSON> keys = hvx_system_net_keys(snap);
    if (with_dns) keys.merge(dnsKeys(snap));
    return keys;
  }

  void applyDNS(HVJSON& state) { ApplyDNS(*dns, state); }

  void applyAll(HVJSON& state) {
    HVNetlink netlink;
    hvx_apply_routes(netlink, hvx_wanted_routes(hv_json_get_obj(state, "keys")));
    applyDNS(state);
  }

  // Sets the servers appended to a system service (all of the caller's for the global list).
  bool setAppended(const std::string& service, const HVJSON& value, bool global) {
    const uid_t caller = options.caller;
    bool done = false;
    file.update([&](HVJSON& state) {
      const HVXNetSnapshot snap = LoadSnapshot();
      const std::string primary = hvx_primary_interface(snap);
      const HVXDNSView view = dns->read(primary, hvx_wanted_dns(state).link);
      // Only servers beyond the system's own are stored: a request of [s, x] while the system
      // lists [s] stores [x].
      const HVJSON appended = Appended(hv_json_get_arr(value, "ServerAddresses"), view.system);
      HVJSON& appends = state["dns_appends"];
      // For the global list, every append entry the caller may touch is removed first, whatever
      // its service; others' entries stay.
      for (auto it = appends.begin(); global && it != appends.end();) {
        const uid_t owner = hvx_store_owner(state, HVX_STORE_DNS_APPENDS, it.key());
        if (!hvx_store_may_touch(caller, owner)) {
          ++it;
          continue;
        }
        hvx_store_forget_owner(state, HVX_STORE_DNS_APPENDS, it.key());
        it = appends.erase(it);
      }
      // The global list is stored under the primary interface's name, so a machine without a
      // primary interface stores nothing.
      const std::string target = global ? primary : service;
      // Refusal returns false from the update, and done stays false so no notice is posted.
      if (!MayTouch(state, HVX_STORE_DNS_APPENDS, target, caller)) return false;
      if (appended.empty() || target.empty()) {
        appends.erase(target);
        hvx_store_forget_owner(state, HVX_STORE_DNS_APPENDS, target);
      } else {
        appends[target] = appended;
        hvx_store_set_owner(state, HVX_STORE_DNS_APPENDS, target, caller);
      }
      applyDNS(state);
      done = true;
      return true;
    });
    return done;
  }

  void onNetlink() {
    // Nothing is done unless the drain read at least one message.
    if (monitor == nullptr || monitor->drain() == 0) return;
    // DNS keys are left out, so this diff covers only netlink-derived keys; a key is reported when
    // new, changed or gone.
    std::map<std::string, HVJSON> now = systemKeys(false);
    HVXStoreKeys changed;
    for (const auto& [key, value] : now) {
      auto it = last.find(key);
      if (it == last.end() || it->second != value) changed.push_back(key);
    }
    for (const auto& [key, value] : last) {
      if (now.find(key) == now.end()) changed.push_back(key);
    }
    last = std::move(now);
    watchers.post(changed);
  }

  HVXLinuxStoreOptions options;
  HVXStoreFile file;
  std::unique_ptr<HVXDNSBackend> dns;
  HVXStoreWatchers watchers;
  // Main thread only: the monitor runs while any watch exists.
  std::unique_ptr<HVNetlinkMonitor> monitor;
  std::unique_ptr<HVQueueHandle> monitor_watch;
  std::map<std::string, HVJSON> last;
};

HVXLinuxStore::HVXLinuxStore(HVXLinuxStoreOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HVXLinuxStore::~HVXLinuxStore() {
  // The fd watch goes before the monitor whose descriptor it watches.
  impl_->monitor_watch.reset();
  impl_->monitor.reset();
}

std::optional<HVJSON> HVXLinuxStore::copyValue(const std::string& key) {
  std::string service;
  const KeyClass kind = Classify(key, &service);
  if (kind == KeyClass::kOurs) {
    const HVJSON state = impl_->file.read();
    const HVJSON* value = hv_json_find(hv_json_get_obj(state, "keys"), key.c_str());
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  // Only the DNS classes pay for a resolver read; plain system keys come from netlink alone.
  std::map<std::string, HVJSON> keys = impl_->systemKeys(kind != KeyClass::kSystem);
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, HVJSON> HVXLinuxStore::copyMultiple(const HVXStoreKeys& keys,
                                                          const HVXStoreKeys& patterns) {
  std::map<std::string, HVJSON> out;
  for (auto& [key, value] : impl_->systemKeys(true)) {
    if (hvx_store_key_matches(key, keys, patterns)) out[key] = std::move(value);
  }
  const HVJSON state = impl_->file.read();
  for (const auto& [key, value] : hv_json_get_obj(state, "keys").items()) {
    // Store keys are written after system keys, so a stored key with the same name replaces the
    // computed one.
    if (hvx_store_key_matches(key, keys, patterns)) out[key] = value;
  }
  return out;
}

bool HVXLinuxStore::setValue(const std::string& key, const HVJSON& value) {
  std::string service;
  bool done = false;
  switch (Classify(key, &service)) {
    case KeyClass::kOurs:
      impl_->file.update([&](HVJSON& state) {
        if (!MayTouch(state, HVX_STORE_KEYS, key, impl_->options.caller)) return false;
        state["keys"][key] = value;
        hvx_store_set_owner(state, HVX_STORE_KEYS, key, impl_->options.caller);
        // Only service keys reapply routes and DNS; other keys of ours, such as "Setup:" keys, are
        // just stored.
        if (IsService(key)) impl_->applyAll(state);
        done = true;
        return true;
      });
      break;
    case KeyClass::kServiceDNS:
      done = impl_->setAppended(service, value, false);
      break;
    case KeyClass::kGlobalDNS:
      done = impl_->setAppended("", value, true);
      break;
    case KeyClass::kSystem:
      hvx_syslog("[info ][store]%s belongs to the system; not written", key.c_str());
      return false;
  }
  if (done) impl_->watchers.post({key});
  return done;
}

bool HVXLinuxStore::removeValue(const std::string& key) {
  std::string service;
  bool had = false;
  switch (Classify(key, &service)) {
    case KeyClass::kOurs:
      impl_->file.update([&](HVJSON& state) {
        if (!MayTouch(state, HVX_STORE_KEYS, key, impl_->options.caller)) return false;
        // The pruned record is not simply erased: RestorePruned puts its routes back, and had is
        // false when no record existed.
        had = key == HVX_PRUNED_ROUTES_KEY ? RestorePruned(state) : state["keys"].erase(key) > 0;
        if (had) hvx_store_forget_owner(state, HVX_STORE_KEYS, key);
        if (had && IsService(key)) impl_->applyAll(state);
        return had;
      });
      break;
    case KeyClass::kServiceDNS:
      impl_->file.update([&](HVJSON& state) {
        // Only this service's appended servers go; the system's servers are untouched.
        if (!MayTouch(state, HVX_STORE_DNS_APPENDS, service, impl_->options.caller)) return false;
        had = state["dns_appends"].erase(service) > 0;
        if (had) hvx_store_forget_owner(state, HVX_STORE_DNS_APPENDS, service);
        if (had) impl_->applyDNS(state);
        return had;
      });
      break;
    case KeyClass::kGlobalDNS:
    case KeyClass::kSystem:
      hvx_syslog("[info ][store]%s belongs to the system; not removed", key.c_str());
      return false;
  }
  if (had) impl_->watchers.post({key});
  return had;
}

bool HVXLinuxStore::notifyValue(const std::string& key) {
  impl_->watchers.post({key});
  return true;
}

void HVXLinuxStore::sweep() {
  impl_->watchers.post(sweepSystem(impl_->options));
}

bool HVXLinuxStore::mayTakeBackLink(const std::string& ifname) {
  const uid_t caller = impl_->options.caller;
  // Root may take back any link; others only a link named by their own service or recorded as
  // their resolver link.
  if (caller == 0) return true;
  const HVJSON state = impl_->file.read();
  for (const auto& [key, entity] : hv_json_get_obj(state, "keys").items()) {
    if (IsService(key) && entity.is_object() &&
        hv_json_get_str(entity, "InterfaceName") == ifname &&
        hvx_store_owner(state, HVX_STORE_KEYS, key) == caller) {
      return true;
    }
  }
  for (const std::string& l : Texts(hv_json_get_arr(state, "resolved_links"))) {
    if (l == ifname && hvx_store_owner(state, HVX_STORE_RESOLVED_LINKS, l) == caller) return true;
  }
  return false;
}

HVXStoreKeys HVXLinuxStore::sweepSystem(const HVXLinuxStoreOptions& options) {
  HVNetlink netlink;
  std::unique_ptr<HVXDNSBackend> dns = MakeDNS(options);
  if (options.caller != 0) {
    // Without the store nothing tells this account's entries from another's: nothing is taken.
    HVXStoreKeys removed;
    int routes = 0;
    // The update fails when there is no store file, and then nothing is swept, as noted below.
    const bool stored = HVXStoreFile(options.folder).update([&](HVJSON& state) {
      routes = SweepOwn(netlink, *dns, state, options.caller, &removed);
      return true;
    });
    hvx_syslog("[info ][store]swept %d routes and %zu keys of uid %u%s", routes, removed.size(),
               static_cast<unsigned>(options.caller), stored ? "" : " (no store file)");
    return removed;
  }
  // Links of ours: those on record, and every tunnel device of ours still there.
  std::vector<std::string> links;
  std::vector<HVNetlinkLink> all;
  netlink.dumpLinks(&all);
  for (const HVNetlinkLink& l : all) {
    // Every tun device named with the "utun" prefix counts as ours, whatever its owner.
    if (l.kind == "tun" && l.name.rfind("utun", 0) == 0) links.push_back(l.name);
  }
  int routes = 0;
  auto take_back = [&] {
    routes = hvx_sweep_routes(netlink);
    dns->sweep(links);
  };
  HVXStoreKeys removed;
  HVXStoreFile file(options.folder);
  const bool stored = file.update([&](HVJSON& state) {
    for (const std::string& l : Texts(hv_json_get_arr(state, "resolved_links"))) {
      if (!Contains(links, l)) links.push_back(l);
    }
    // Run inside the update so the recorded links join the device list before the backend sweep.
    take_back();
    if (RestorePruned(state)) removed.push_back(HVX_PRUNED_ROUTES_KEY);
    HVJSON& keys = state["keys"];
    for (auto it = keys.begin(); it != keys.end();) {
      if (IsService(it.key())) {
        removed.push_back(it.key());
        it = keys.erase(it);
      } else {
        ++it;
      }
    }
    // Owners are forgotten for every reported key, the pruned record included.
    for (const std::string& key : removed) hvx_store_forget_owner(state, HVX_STORE_KEYS, key);
    state["dns_appends"] = HVJSON::object();
    state["resolved_links"] = HVJSON::array();
    state["owners"].erase(HVX_STORE_DNS_APPENDS);
    state["owners"].erase(HVX_STORE_RESOLVED_LINKS);
    return true;
  });
  // Without a store file, routes and the devices found on the system are still taken back; there
  // is no record to restore.
  if (!stored) take_back();
  hvx_syslog("[info ][store]swept %d routes and %zu keys of ours%s", routes, removed.size(),
             stored ? "" : " (no store file)");
  return removed;
}

uint64_t HVXLinuxStore::addWatch(const HVXStoreKeys& keys, const HVXStoreKeys& patterns,
                                 HVXStoreCallback callback) {
  // The watch is registered even if the monitor cannot be started; it then gets only the notices
  // of writes.
  const uint64_t token = impl_->watchers.add(keys, patterns, std::move(callback));
  if (impl_->monitor == nullptr) {
    auto monitor = std::make_unique<HVNetlinkMonitor>();
    if (monitor->error() != 0) {
      hvx_syslog("[info ][store]no change monitor:%s", strerror(monitor->error()));
      return token;
    }
    impl_->monitor = std::move(monitor);
    // The baseline is taken before the fd is watched, so the first netlink event is compared with
    // this state.
    impl_->last = impl_->systemKeys(false);
    impl_->monitor_watch = HVDispatch::main()->watchFd(
        impl_->monitor->fd(), HV_FD_READ, [impl = impl_.get()](unsigned) { impl->onNetlink(); });
  }
  return token;
}

void HVXLinuxStore::removeWatch(uint64_t token) {
  // On a true result the fd watch and the monitor are dropped, and the next addWatch rebuilds them
  // with a fresh baseline.
  if (impl_->watchers.remove(token)) {
    impl_->monitor_watch.reset();
    impl_->monitor.reset();
  }
}
