#pragma once
// Codec of "sac_get_userdata": the request with client, gateway and host-binding facts, and the
// reply turned into the client's user-data object (user, services, bookmarks, single sign-on
// rules, load lines, policies). Made on the stack for one step; core thread only.

#include "core/runtime/hv_json.h"

struct HV_TAP_CTX;

class HVVPNMsgUserData {
 public:
  explicit HVVPNMsgUserData(HV_TAP_CTX* ctx) : context(ctx) {}

  // Always 0.
  int BuildRequest(const HVJSON& request, HVJSONObject& body);
  // Never fails; with "need_bind" set the object holds only "hostbind_needs".
  void ParseResponse(const HVJSON& reply, HVJSONObject& data);
  // "service_sites", "service_groups" and "services".
  void ParseServices(const HVJSON& reply, HVJSONObject& data);
  // "policy": {"endpoint", "dns_split"}.
  void ParsePolicy(const HVJSON& reply, HVJSONObject& data);

  // The host-binding list of ctx's request: the active interface's hardware address, else
  // "hostbinds" as an array or as a text split at ',', ';' and '|' without repeats.
  static HVJSONArray HostBindList(HV_TAP_CTX* ctx, const HVJSON& request);

  HV_TAP_CTX* context;  // not owned; may be null
  char scratch[256] = {};
  bool rdp_optimize = false;
};
