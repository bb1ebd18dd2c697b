#pragma once
// The online session of the full tunnel's tests: the test gateway as the session's gateway, a
// user with a ticket, and the block of addresses routed into the tunnel.

#include <cstdint>
#include <memory>

#include "core/engine/session/hv_session.h"

namespace hvtest {

inline constexpr char kNCTestTicket[] =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline void OnlineTunnelSession(HVSession* session, uint16_t gateway_port, const char* first,
                                const char* last) {
  session->SetVpnServer("127.0.0.1", gateway_port, "gateway.test");
  session->SetUsername("tester");
  session->SetTicket(kNCTestTicket);
  session->SetUid(7);
  auto filter = std::make_shared<HV_SESSION_TABLES>();
  filter->v4.AddRangeText(first, last);
  session->NC().SetFilter(filter);
}

}  // namespace hvtest
