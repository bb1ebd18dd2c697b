// The TLS commands: the client certificate, pinned server fingerprints and the TLS options of a
// local connection that is about to reach the core port; and the transparent-proxy list.

#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/cmd/hv_cmd_resolve.h"
#include "core/engine/cmd/hv_cmd_text.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/security/hv_ssl_context.h"

namespace {

// The result when no certificate gets loaded: neither a pfx_base64 nor a readable pfx_filepath, or
// no client context.
constexpr int32_t kNoCertificate = 100;

}  // namespace

void HVCmdParser::SSLCertificateSet(const HVJSON& json, HVJSONObject&) {
  const std::string path = hv_json_get_str(json, "pfx_filepath");
  const std::string pfx = hv_json_get_str(json, "pfx_base64");
  const std::string password = hv_json_get_str(json, "password");
  // Any sslsmx_version other than 2 selects client context 0.
  const int kind = hv_json_get_int(json, "sslsmx_version") == 2 ? 2 : 0;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "SSLCertificateSet: sslsmx=%d", kind);
  result = kNoCertificate;
  // pfx_base64 wins over pfx_filepath when both are given.
  if (!pfx.empty()) {
    HVByteBuffer bytes(4096, 0);
    hv_base64_decode(bytes, pfx.c_str(), pfx.size());
    HVSSLCtxPtr ctx = hv_ssl_client_ctx(kind);
    if (ctx)
      result = hv_ssl_ctx_use_pkcs12(ctx.get(), bytes.Data(), bytes.Length(), password.c_str());
  } else if (!path.empty() && access(path.c_str(), R_OK) == 0) {
    HVSSLCtxPtr ctx = hv_ssl_client_ctx(kind);
    if (ctx) result = hv_ssl_ctx_use_pkcs12_file(ctx.get(), path.c_str(), password.c_str());
  }
}

void HVCmdParser::SSLFingerprintPut(const HVJSON& json, HVJSONObject& reply) {
  // The result stays 1 unless the pin is stored now or queued for later.
  result = 1;
  const std::string host = hv_json_get_str(json, "host");
  const auto port = static_cast<uint16_t>(hv_json_get_int(json, "port", 443));
  const std::string fingerprint = hv_json_get_str(json, "fingerprint");
  const std::string digest = hv_json_get_str(json, "digest", "sha1");
  const HV_PEER_ADDR* entry =
      hv_ssl_fingerprint_put(host.c_str(), port, fingerprint.c_str(), digest.c_str());
  // A non-null entry means the pin was stored at once; its address goes into "ip".
  if (entry != nullptr) {
    result = 0;
    reply["ip"] = hv_cmd_ip_text(entry->ip);
    return;
  }
  // On the core thread a host that is not in the DNS cache is not resolved here: the pin is
  // stored once the resolver thread has the address.
  HVNetDNS::CacheOnlyScope* names = HVNetDNS::CacheOnlyScope::Current();
  if (names == nullptr || names->Misses().empty()) return;
  // The closure copies every value, because it runs after this parser is gone. The reply has
  // already gone out with result 0 and no "ip", so the later outcome is only logged.
  const bool queued = hv_cmd_resolve_then(names->Misses(), [host, port, fingerprint, digest] {
    const HV_PEER_ADDR* pinned =
        hv_ssl_fingerprint_put(host.c_str(), port, fingerprint.c_str(), digest.c_str());
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[control] Pinned the fingerprint of %s_%d: %s",
               host.c_str(), int(port), pinned != nullptr ? "done" : "failed");
  });
  if (queued) result = 0;
}

void HVCmdParser::TunnelSetOption(const HVJSON& json, HVJSONObject&) {
  result = 0;
  const auto port = static_cast<uint16_t>(hv_json_get_int(json, "app_port"));
  // A missing or zero app_port does nothing and still answers 0.
  if (port == 0) return;
  const bool two_way = hv_json_get_int(json, "two_way") != 0;
  const bool ssl_smx = static_cast<uint16_t>(hv_json_get_int(json, "ssl_smx")) != 0;
  // The option is keyed by the loopback address and app_port, the local connection about to reach
  // the core port.
  HVTapDock::SetTunnelOption(INADDR_LOOPBACK, port, two_way, ssl_smx);
}

void HVCmdParser::SmailGetProxy(const HVJSON&, HVJSONObject& reply) {
  // The reply is always an empty list.
  reply["smail_transparent_proxies"] = HVJSONArray();
  result = 0;
}
