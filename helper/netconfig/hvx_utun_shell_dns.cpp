// The tunnel's DNS servers in the primary service's list: appended, kept there, removed again,
// and the global list reset after a run that left no record.
#include <string>

#include "helper/netconfig/hvx_syslog.h"
#include "helper/netconfig/hvx_utun_sc_util.h"
#include "helper/netconfig/hvx_utun_shell.h"

namespace {

// Works on the DNS keys of an HVXUTUNSCUtil store. alterGlobalDNSAddtoStore appends given servers
// to a service's ServerAddresses, or removes them from it, and writes the key back only when the
// list changed. checkAndAlterGlobalDNS opens its own store and calls it in add mode when a wanted
// server is absent. restoreGlobalDNSWithScutil drops the primary service's Setup key and copies
// its State list into the global DNS key. mergeDNSRecord folds successive add results for one
// service into one record.
constexpr const char* kClass = "HVXUTUNShell";

// "(null)" for a missing value, as the log has always shown it.
std::string LogText(const HVJSON* value) {
  if (value == nullptr || value->is_null()) return "(null)";
  // Strings are logged without JSON quotes, and any other value as its dump.
  return value->is_string() ? value->get<std::string>() : hv_json_dump(*value);
}

std::string PrimaryService(HVXUTUNSCUtil& store) {
  std::optional<HVJSON> global = store.getStoreKey("State:/Network/Global/IPv4");
  // Empty when the global IPv4 key is absent; both callers of this helper stop on an empty
  // service.
  return global ? hv_json_get_string(*global, "PrimaryService") : std::string();
}

std::string ServiceDNSKey(const std::string& service) {
  return "State:/Network/Service/" + service + "/DNS";
}

// Removes the first element equal to item; false when there is none.
bool RemoveFirst(HVJSONArray& list, const HVJSON& item) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == item) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

bool Contains(const HVJSONArray& list, const HVJSON& item) {
  for (const HVJSON& x : list) {
    if (x == item) return true;
  }
  return false;
}

}  // namespace

HVJSON HVXUTUNShell::alterGlobalDNSAddtoStore(const HVJSON& input, bool add, HVXUTUNSCUtil& store) {
  const char* method = "alterGlobalDNSAddtoStore";
  const char* action = add ? "ADD" : "REMOVE";
  std::string service = hv_json_get_string(input, "serviceid");
  const HVJSON* servers = hv_json_find(input, "servers");
  hvx_syslog(
      "[info ][%s %s] Attempt change the the global dns: action=%s, serviceid=%s, "
      "servers=%s",
      kClass, method, action, LogText(hv_json_find(input, "serviceid")).c_str(),
      LogText(servers).c_str());
  // Without a non-empty servers array there is nothing to change, and the empty object reports no
  // change.
  if (servers == nullptr || !servers->is_array() || servers->empty()) return HVJSON::object();
  // With no serviceid in the input the primary service is used, which is the only form
  // checkAndAlterGlobalDNS passes.
  if (service.empty()) service = PrimaryService(store);
  if (service.empty()) return HVJSON::object();
  std::optional<HVJSON> dns = store.getStoreKey(ServiceDNSKey(service));
  if (!dns || !dns->is_object()) return HVJSON::object();
  const HVJSON& listed = hv_json_get_arr(*dns, "ServerAddresses");
  // A copy of the old list, kept unchanged for the comparisons below and for the log.
  const HVJSONArray current = listed.get_ref<const HVJSONArray&>();
  const HVJSONArray& given = servers->get_ref<const HVJSONArray&>();

  HVJSON result = HVJSON::object();
  std::optional<HVJSONArray> changed;
  if (add) {
    HVJSONArray to_add = given;
    // Each listed server cancels one equal entry of the given list: given [A, A, B] against
    // current [A] leaves [A, B] to append, so a duplicate in the input survives once.
    for (const HVJSON& s : current) RemoveFirst(to_add, s);
    if (!to_add.empty()) {
      changed = current;
      changed->insert(changed->end(), to_add.begin(), to_add.end());
      // The result names only the servers actually appended and the service they went to, the form
      // mergeDNSRecord folds together.
      result = {{"serviceid", service}, {"servers", to_add}};
    }
  } else if (!current.empty()) {
    HVJSONArray kept = current;
    // Each given server removes one equal entry, and a change in size is the only sign that
    // anything matched: current [A, B] with given [B, C] keeps [A].
    for (const HVJSON& s : given) RemoveFirst(kept, s);
    if (kept.size() != current.size()) changed = std::move(kept);
  }
  if (changed) {
    hvx_syslog("[info ][%s %s]changing the global dns: action=%s, serviceid=%s, old=%s, new=%s",
               kClass, method, action, service.c_str(), hv_json_dump(HVJSON(current)).c_str(),
               hv_json_dump(HVJSON(*changed)).c_str());
    // Only ServerAddresses is replaced; the key's other fields are written back as they were.
    HVJSON updated = *dns;
    updated["ServerAddresses"] = *changed;
    store.setStoreKeyValue(ServiceDNSKey(service), updated);
  } else {
    hvx_syslog("[info ][%s %s]Don't need change the global dns", kClass, method);
  }
  // Removal always returns the empty object, and add returns either the appended servers or the
  // empty object.
  return result;
}

HVJSON HVXUTUNShell::checkAndAlterGlobalDNS(const HVJSON& servers) {
  HVJSON result = HVJSON::object();
  if (!servers.is_array() || servers.empty()) return result;
  // Unlike alterGlobalDNSAddtoStore this opens its own store, and every path after the open
  // reaches closeStore.
  HVXUTUNSCUtil store;
  store.openStore();
  std::optional<HVJSON> global = store.getStoreKey("State:/Network/Global/IPv4");
  std::optional<HVJSON> dns;
  if (global) dns = store.getStoreKey(ServiceDNSKey(hv_json_get_string(*global, "PrimaryService")));
  if (dns) {
    const HVJSON& current = hv_json_get_arr(*dns, "ServerAddresses");
    // One missing server is enough to call the add with the whole list, and that call appends only
    // the absent ones, so present servers are not doubled.
    for (const HVJSON& s : servers) {
      if (!Contains(current.get_ref<const HVJSONArray&>(), s)) {
        result = alterGlobalDNSAddtoStore({{"servers", servers}}, true, store);
        break;
      }
    }
  }
  store.closeStore();
  return result;
}

void HVXUTUNShell::restoreGlobalDNSWithScutil(HVXUTUNSCUtil& store) {
  const std::string service = PrimaryService(store);
  if (service.empty()) return;
  const std::string setup = "Setup:/Network/Service/" + service + "/DNS";
  // The Setup key is removed whenever it exists, even when the steps below then return early.
  if (store.getStoreKey(setup)) store.removeStoreKey(setup);
  std::optional<HVJSON> dns = store.getStoreKey(ServiceDNSKey(service));
  if (!dns) return;
  const HVJSON& list = hv_json_get_arr(*dns, "ServerAddresses");
  if (list.empty()) return;
  std::optional<HVJSON> global = store.getStoreKey("State:/Network/Global/DNS");
  if (!global || !global->is_object()) return;
  const HVJSON* global_list = hv_json_find(*global, "ServerAddresses");
  // The global key is written only when its list is missing or differs, so an unchanged store is
  // left untouched.
  if (global_list == nullptr || *global_list != list) {
    HVJSON updated = *global;
    updated["ServerAddresses"] = list;
    store.setStoreKeyValue("State:/Network/Global/DNS", updated);
  }
}

void HVXUTUNShell::restoreGlobalDNS() {
  buildVPNOptionsIpv4Ipv6Underlying("", nullptr, "", "", nullptr);
  HVXUTUNSCUtil store;
  if (!store.openStore()) return;
  restoreGlobalDNSWithScutil(store);
  // Nothing records what an earlier run left behind: take back whatever of ours the system
  // still holds.
  store.store()->backend().sweep();
  store.closeStore();
}

void HVXUTUNShell::setNCDNS() {}

HVJSON HVXUTUNShell::mergeDNSRecord(const HVJSON& held, const HVJSON& added) {
  // An empty or non-object addition leaves the held record as it is, and a record for another
  // service is replaced, not merged.
  if (!added.is_object() || added.empty()) return held;
  if (!held.is_object() || held.empty() ||
      hv_json_get_string(held, "serviceid") != hv_json_get_string(added, "serviceid")) {
    return added;
  }
  HVJSON merged = held;
  HVJSON& servers = merged["servers"];
  if (!servers.is_array()) servers = HVJSON::array();
  // Servers are appended in order, skipping any already held: held [A] plus added [A, B] gives [A,
  // B].
  for (const HVJSON& s : hv_json_get_arr(added, "servers")) {
    if (!Contains(servers.get_ref<const HVJSONArray&>(), s)) servers.push_back(s);
  }
  return merged;
}
