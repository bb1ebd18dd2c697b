// The session commands that put the gateway, the bypass list and the tunnel switch into the
// core and read the session back. The user data of a login is in hv_cmd_userdata.cpp.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/cmd/hv_cmd_resolve.h"
#include "core/engine/cmd/hv_cmd_text.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"

namespace {

// This stage is reported when no full-tunnel context exists; TunnelWord turns it into
// "disconnected".
constexpr uint8_t kNoTunnelStage = 127;
// Stages 0 to 5 read as connecting; only this stage can read as connected.
constexpr uint8_t kConnectedStage = 6;
// The longest time another thread waits for the posted walk before it answers with an empty walk.
constexpr auto kWalkWait = std::chrono::seconds(2);

// What "session_get_whoami" reads of the live contexts: the full tunnel's stage and the bytes
// of other (0), proxy (1) and full-tunnel (2) connections, read and written.
struct HV_WHOAMI_WALK {
  uint8_t stage = kNoTunnelStage;
  uint64_t read[3] = {};
  uint64_t written[3] = {};
};

// Core thread: one pass over the context table.
void WalkContexts(HV_WHOAMI_WALK* walk) {
  HVTapDock* dock = HVTapDock::Instance();
  if (dock == nullptr) return;
  HVTapCtxManager& table = dock->CtxMgr();
  // The stage comes from the context FindByMode returns for NC mode. Without one, it stays
  // kNoTunnelStage.
  if (HV_TAP_CTX* nc = table.FindByMode(HV_TAP_MODE_NC)) walk->stage = nc->stage;
  HVAutoLock lock(table.Mutex());
  // Message contexts count as full tunnel when tagged HV_MSG_NC_TUNNEL and as other otherwise.
  // Proxy contexts count only when not bypassed, and other modes are skipped. For example, an
  // unbypassed proxy context with dl_bytes 100 and ul_bytes 40 adds 100 to read[1] and 40 to
  // written[1].
  table.ForEach([walk](HV_TAP_CTX* ctx) {
    int kind = -1;
    if (ctx->mode == HV_TAP_MODE_MSG) {
      kind = ctx->msgtag == HV_MSG_NC_TUNNEL ? 2 : 0;
    } else if (ctx->mode == HV_TAP_MODE_NC) {
      kind = 2;
    } else if (ctx->mode == HV_TAP_MODE_PROXY && hv_tap_ctx_bypass(ctx) == HV_TAP_BYPASS_NONE) {
      kind = 1;
    }
    if (kind < 0) return;
    walk->read[kind] += ctx->dl_bytes;
    walk->written[kind] += ctx->ul_bytes;
  });
}

// The walk done on the core thread, whichever thread asks: contexts are the core thread's,
// so another thread posts the walk there and waits (bounded) for it.
HV_WHOAMI_WALK WalkOnCoreThread() {
  HV_WHOAMI_WALK walk;
  // The core thread walks directly, because posting to itself and then waiting would block until
  // the timeout.
  if (HVTapDock::IsCoreThread()) {
    WalkContexts(&walk);
    return walk;
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    HV_WHOAMI_WALK walk;
  };
  // Finishes the wait also when the dock drops the task unrun.
  struct Done {
    std::shared_ptr<Shared> shared;
    ~Done() {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->done = true;
      shared->cv.notify_all();
    }
  };
  auto shared = std::make_shared<Shared>();
  // After the reset below, the posted task holds the only reference to Done. When the task has run
  // and is destroyed, or is destroyed unrun, ~Done sets done and wakes the waiter.
  auto done = std::make_shared<Done>();
  done->shared = shared;
  const bool posted = HVTapDock::PostTask(
      [done] {
        HV_WHOAMI_WALK result;
        WalkContexts(&result);
        // The walk is stored under the mutex before ~Done sets done, so the waiter never sees done
        // without the result.
        std::lock_guard<std::mutex> lock(done->shared->mu);
        done->shared->walk = result;
      },
      false);
  // Without this reset, Done would live until this function returned, so done would never be set
  // during the wait and every wait would last the full kWalkWait.
  done.reset();
  // If the task could not be posted, the answer is the empty walk: stage kNoTunnelStage and zero
  // bytes.
  if (!posted) return walk;
  std::unique_lock<std::mutex> lock(shared->mu);
  // On a timeout, walk keeps its defaults. A late task still writes into shared, which the
  // shared_ptr keeps alive.
  if (shared->cv.wait_for(lock, kWalkWait, [&] { return shared->done; })) walk = shared->walk;
  return walk;
}

// For example, stage 3 gives "connecting", stage 6 without a tunnel address gives "connecting",
// stage 6 with one gives "connected", and 127 gives "disconnected".
const char* TunnelWord(uint8_t stage, bool has_address) {
  if (stage <= 5) return "connecting";
  if (stage == kConnectedStage) return has_address ? "connected" : "connecting";
  return "disconnected";
}

}  // namespace

void HVCmdParser::SessionSetVpn(const HVJSON& json, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  const std::string host = hv_json_get_str(json, "vpn_host");
  // The cast keeps the low 16 bits, so 65979 becomes 443.
  const auto port = static_cast<uint16_t>(hv_json_get_int(json, "vpn_port", 443));
  const std::string sni = hv_json_get_str(json, "vpn_sni");
  // Only exactly 1 fixes the address; any other value, including 2, leaves it unfixed.
  const bool fixed = hv_json_get_int(json, "vpn_ip_fixed") == 1;
  session->UpdateVpnServer(host.c_str(), port, sni.c_str(), fixed);
  // On the core thread a gateway name that is not in the DNS cache is resolved by the resolver
  // thread; its answer becomes the gateway's address unless the gateway changed meanwhile.
  HVNetDNS::CacheOnlyScope* names = HVNetDNS::CacheOnlyScope::Current();
  // Misses are only present inside a cache-only scope, which means the gateway name was not in the
  // DNS cache when UpdateVpnServer ran.
  if (names != nullptr && !names->Misses().empty()) {
    std::string stored;
    // This stored host is what the follow-up compares against to detect that another vpn_host was
    // set in the meantime.
    session->GetVpnServer(&stored, nullptr, nullptr);
    hv_cmd_resolve_then(names->Misses(), [stored, port] {
      HVSession* s = g_hv_session;
      std::string now_host;
      uint16_t now_port = 0;
      if (s == nullptr) return;
      s->GetVpnServer(&now_host, &now_port, nullptr);
      sockaddr_in6 sa{};
      // The peer address is updated only if the host and port are still the ones set here and the
      // cache now holds an address for them; otherwise the answer is dropped.
      if (now_host != stored || now_port != port ||
          HVNetDNS::LookupCache(stored.c_str(), port, reinterpret_cast<sockaddr*>(&sa),
                                HVSystem::NowMills()) <= 0) {
        return;
      }
      s->UpdateVpnPeerIP(reinterpret_cast<const sockaddr*>(&sa));
    });
  }
  // The reply shows the server as stored now. After a cache miss, vpn_ip is still the earlier peer
  // address until the follow-up runs.
  SessionGetVpn(json, reply);
}

void HVCmdParser::SessionGetVpn(const HVJSON&, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  std::string host;
  std::string sni;
  uint16_t port = 0;
  session->GetVpnServer(&host, &port, &sni);
  reply["vpn_host"] = host;
  reply["vpn_port"] = port;
  reply["vpn_ip"] = hv_cmd_ip_text(session->GetVpnPeerAddr().ip);
  reply["vpn_sni"] = sni;
  result = 0;
}

void HVCmdParser::SessionSetAuthExtra(const HVJSON& json, HVJSONObject&) {
  g_hv_session->SetAuthExtra(json);
  result = 0;
}

void HVCmdParser::SessionSetBypass(const HVJSON& json, HVJSONObject&) {
  HVSession* session = g_hv_session;
  result = 0;
  // The reset runs before the list is added, so a single request can replace the whole bypass
  // list.
  if (hv_json_get_int(json, "reset") != 0) session->AddBypassAddresses(nullptr);
  const HVJSON* list = hv_json_find(json, "address");
  if (list == nullptr || !list->is_array()) return;
  for (const HVJSON& item : *list) {
    // Items that are not objects are skipped silently; the result stays 0.
    if (!item.is_object()) continue;
    // An empty "ip" empties the tables like a reset: the application relies on that form.
    session->AddBypassAddresses(hv_json_get_str(item, "ip").c_str());
  }
}

void HVCmdParser::SessionSetTunnel(const HVJSON& json, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  const int state = hv_json_get_int(json, "state");
  const int close_proxies = hv_json_get_int(json, "close_proxy_tunnel");
  // While offline the tunnel flag is cleared whatever state asks. Online, state 2 clears it (and
  // may drop the proxy connections), state 1 sets it, and other values leave it as it is.
  if (!session->Online()) {
    session->ClearFlags(HV_SESSION_FLAG_TUNNEL);
  } else if (state == 2) {
    session->ClearFlags(HV_SESSION_FLAG_TUNNEL);
    if (close_proxies != 0) HVTapDock::PostAction(HV_DOCK_ACTION_DROP_PROXIES, nullptr, 0);
  } else if (state == 1) {
    session->SetFlags(HV_SESSION_FLAG_TUNNEL);
  }
  // Result and reply report the flag as it ends up: for example, state 1 while online gives result
  // 1 and "1", and state 1 while offline gives 0 and "0".
  result = (session->Flags() & HV_SESSION_FLAG_TUNNEL) != 0 ? 1 : 0;
  reply["tunnel_enable"] = result != 0 ? "1" : "0";
}

void HVCmdParser::SessionGetWhoami(const HVJSON& json, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  if (hv_json_get_int(json, "session_info") > 0) {
    const int flow_info = hv_json_get_int(json, "flow_info");
    // With flow_type 2 only the live connections count. Otherwise the session's stored totals for
    // each kind are added to the live bytes.
    const bool live_only = hv_json_get_int(json, "flow_type") == 2;
    const HV_WHOAMI_WALK walk = WalkOnCoreThread();
    uint64_t read[3];
    uint64_t written[3];
    for (int kind = 0; kind < 3; ++kind) {
      // For example, stored proxy reads of 1000 plus 200 live give 1200; with flow_type 2 they
      // give 200.
      read[kind] = (live_only ? 0 : session->FlowsRead(kind)) + walk.read[kind];
      written[kind] = (live_only ? 0 : session->FlowsWritten(kind)) + walk.written[kind];
    }
    // The totals sum all three kinds; the proxy and tunnel keys repeat kinds 1 and 2.
    reply["vpn_read_bytes"] = hv_cmd_u64(read[0] + read[1] + read[2]);
    reply["vpn_write_bytes"] = hv_cmd_u64(written[0] + written[1] + written[2]);
    reply["vpn_proxy_read_bytes"] = hv_cmd_u64(read[1]);
    reply["vpn_proxy_write_bytes"] = hv_cmd_u64(written[1]);
    reply["vpn_nc_read_bytes"] = hv_cmd_u64(read[2]);
    reply["vpn_nc_write_bytes"] = hv_cmd_u64(written[2]);
    // Tunnel details are added only when flow_info is 0 or missing.
    if (flow_info == 0) {
      const HVNCStatePtr nc = session->NC().State();
      std::string utun_ip;
      if (nc->utun4 != 0) {
        utun_ip = hv_cmd_ip_text(HV_IP_ADDR{AF_INET, {nc->utun4}});
      } else if (nc->HasUtun6()) {
        utun_ip = "0.0.0.0";
      }
      reply["utun_ip"] = utun_ip;
      reply["nc_tunnel"] = TunnelWord(walk.stage, nc->utun4 != 0 || nc->HasUtun6());
      HVJSONArray dns;
      for (const std::string& server : nc->dns) dns.push_back(server);
      reply["utun_dns"] = std::move(dns);
    }
  }
  reply["login_millsecond"] = hv_cmd_u64(session->LoginTime());
  // When offline, HV_CMD_NO_SESSION is both the reported state and the result.
  const uint32_t state =
      session->Online() ? session->WhoamiState() : static_cast<uint32_t>(HV_CMD_NO_SESSION);
  reply["whoami_state"] = std::to_string(state);
  result = static_cast<int32_t>(state);
}

void HVCmdParser::SessionQueryFlow(const HVJSON& json, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  const uint32_t svcid = hv_json_get_uint(json, "svcid");
  HVJSONArray flows;
  auto entry = [&flows](uint32_t id, uint64_t read, uint64_t written) {
    flows.push_back(HVJSON{{"svcid", std::to_string(id)},
                           {"vpn_read_bytes", hv_cmd_u64(read)},
                           {"vpn_write_bytes", hv_cmd_u64(written)}});
  };
  // A svcid of 0 lists every service; any other value reports that one service.
  if (svcid != 0) {
    uint64_t counts[2];
    session->GetServiceFlows(counts, svcid);
    entry(svcid, counts[0], counts[1]);
  } else {
    const HVServiceTablePtr table = session->Services();
    for (const HV_SESSION_SERVICE& s : table->Records()) {
      // Services without flow counters are listed with 0 bytes.
      entry(s.id, s.flows ? s.flows->read.load() : 0, s.flows ? s.flows->written.load() : 0);
    }
  }
  reply["flows"] = std::move(flows);
  result = 0;
}

void HVCmdParser::SessionSetNcdata(const HVJSON& json, HVJSONObject&) {
  g_hv_session->NC().IFUP(*g_hv_session, json);
  result = 0;
}

void HVCmdParser::SessionLoginRenew(const HVJSON&, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  // Renewing waits for the gateway exchange, which the core thread itself would have to serve.
  if (HVTapDock::IsCoreThread()) {
    RefuseOnCoreThread(reply);
    return;
  }
  result = HV_CMD_NO_SESSION;
  // The answer is HV_CMD_NO_SESSION also when the session is online but was not an automatic
  // login.
  if (!session->Online() || (session->Flags() & HV_SESSION_FLAG_AUTOLOGIN) == 0) return;
  std::string ignored;
  result = HVTapTunnelMsgDoer::Perform("hv_vpn_session_renew", "{}", &ignored);
}

void HVCmdParser::SessionGetUserinfo(const HVJSON& json, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  reply["uid"] = std::to_string(session->Uid());
  if (hv_json_get_int(json, "get_session_data") != 0) {
    std::string host;
    uint16_t port = 0;
    session->GetVpnServer(&host, &port, nullptr);
    reply["vpn_host"] = host;
    reply["vpn_port"] = port;
  }
  result = 0;
}

void HVCmdParser::SessionGetSvchost(const HVJSON& json, HVJSONObject& reply) {
  const std::string host = hv_json_get_str(json, "hostname");
  // The port defaults to 80 and keeps its low 16 bits.
  const auto port = static_cast<uint16_t>(hv_json_get_int(json, "port", 80));
  HV_PEER_ADDR address{};
  const uint32_t svcid = g_hv_session->QueryServiceIdByHostname(host.c_str(), port, &address);
  reply["svcid"] = std::to_string(svcid);
  // Empty when the lookup left no IPv4 address.
  reply["ip"] = address.ip.family == AF_INET && address.ip.addr.ipv4 != 0
                    ? hv_cmd_ip_text(address.ip)
                    : std::string();
  result = 0;
}
