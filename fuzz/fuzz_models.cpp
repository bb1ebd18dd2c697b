// fuzz-link: hv_client_models
// Gateway reply data through the model factories: the parsed JSON goes to the portal,
// authentication, user-data, service, bookmark, single sign-on and endpoint policy factories,
// and their text forms and URLs are built. Besides not crashing, the invariants below must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/models/hv_portal_info.h"
#include "client/models/hv_user_data.h"
#include "client/models/hv_user_info.h"
#include "core/runtime/hv_json.h"

namespace {

// A fixed calendar time makes time-dependent fields repeat across runs; tm_mon and tm_yday are
// zero-based, so 11 and 365 are the last month and the last day of a leap year.
std::tm FixedTime() {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mday = 31;
  t.tm_mon = 11;
  t.tm_yday = 365;
  t.tm_wday = 2;
  return t;
}

void CheckService(const HVServiceInfo& service) {
  HVJSON back;
  std::string error;
  // The parse error is ignored; the check that follows relies on is_object instead.
  hv_json_parse(back, service.coreJsonString().c_str(), error);
  // Texts that are not UTF-8 come back with replacement characters; the keys always do.
  if (!back.is_object() || back.size() != service.coreJson().size()) abort();
  // buildURL runs on a local copy, and after it a URL must be present.
  HVServiceInfo copy = service;
  copy.buildURL();
  if (!copy.url()) abort();
  (void)copy.containtsIPPort("10.0.0.1", 80);
  (void)copy.containtsIPPort("fd00::1", 443);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HVJSON value;
  std::string error;
  // Only text that the parser accepts reaches the factories.
  if (!hv_json_parse_text(value, std::string_view(reinterpret_cast<const char*>(data), size),
                          error)) {
    return 0;
  }

  const auto portal = HVPortalInfo::portalWithBrokerRsp(value);
  for (const auto& server : portal->comboAuthList) {
    // Every combo entry the portal keeps has nextAuthType 9 or 20.
    if (server->nextAuthType != 9 && server->nextAuthType != 20) abort();
  }
  for (const auto& server : portal->authServers) {
    if (server->authid <= 0) abort();
  }
  (void)portal->passwordPolicy.description();
  // A policy rebuilt from its own dictionary must compare equal to the original.
  if (HVPasswordPolicy::policyWithBrokerRsp(portal->passwordPolicy.dictionary()) !=
      portal->passwordPolicy) {
    abort();
  }

  (void)HVUserInfo::userinfoWithBrokerRsp(value);

  // The clock comes in as a lambda, so the user data sees FixedTime instead of the current time.
  const auto user = HVUserData::userdataWithBrokerRspVpnHostVpnPortPasswordTicket(
      value, "fd00::1", 8443, "pass", "ticket", [] { return FixedTime(); });
  // Services come out sorted by compareAccess: no neighbour pair compares greater than zero.
  for (size_t i = 1; i < user->services.size(); ++i) {
    if (user->services[i - 1]->compareAccess(*user->services[i]) > 0) abort();
  }
  for (const auto& service : user->services) CheckService(*service);
  for (const auto& mark : user->bookmarks) CheckService(*mark);
  if (user->endpoint_policy) (void)user->endpoint_policy->description();
  // Internet exceptions come out sorted by start, in non-decreasing order.
  for (size_t i = 1; i < user->inet_exceptions.size(); ++i) {
    if (user->inet_exceptions[i - 1]->start() > user->inet_exceptions[i]->start()) abort();
  }

  if (auto service = HVServiceInfo::serviceFromBrokerRsp(value)) {
    // The setter is fed the service's own original server values.
    service->setOrigServerNameOrigServeripOrigTypeport(
        service->orig_servername(), service->orig_serverip(), service->orig_typeport());
    // Each of the two sso_type values builds a URL on the same service before the shared checks
    // run.
    for (int64_t sso : {4, 6}) {
      service->sso_type = sso;
      service->buildURLWithVPNHostPortTicketVpnToken("gw", 443, "t", "k");
    }
    CheckService(*service);
  }
  CheckService(*HVServiceInfo::bookmarkFromBrokerRsp(value));
  (void)HVSSORule::ruleWithBrokerRsp(value);
  (void)HVSSOSubAccount::subaccountWithBrokerRsp(value);
  (void)HVEDRPolicyGroup::policyGroupWithDict(value)->description();
  // The two endpoint policies are described only when their factories return an object.
  if (auto policy = HVEDRPolicy::policyWithDict(value)) (void)policy->description();
  if (auto file = HVEDRFilePolicy::policyWithDict(value)) (void)file->description();
  return 0;
}
