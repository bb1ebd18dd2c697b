#pragma once
// Codec of "sac_auth" (first factor) and "sac_auth_sub" (every further factor): the client's
// request becomes the gateway's body, certificate logins install the PKCS#12 into the client TLS
// context, and the finished body is kept with the connection context so that the reply can hand
// it back as "login_json". Made on the stack for one step; core thread only.

#include "core/runtime/hv_json.h"

struct HV_TAP_CTX;

class HVVPNMsgSACAuth {
 public:
  explicit HVVPNMsgSACAuth(HV_TAP_CTX* ctx) : context(ctx) {}

  // 0, or 0x02000424 when the certificate cannot be installed (nothing after the head written).
  int BuildRequest(bool is_main, const HVJSON& request, HVJSONObject& body);
  // The client's "data" of a reply body; never fails.
  void ParseResponse(const HVJSON& reply, HVJSONObject& data);

  HV_TAP_CTX* context;  // not owned; may be null
  char scratch[256] = {};
};
