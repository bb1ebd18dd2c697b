// The system commands: process-wide facts and switches that are not tied to a login (system
// facts and log folder, language, time-outs, the error catalogue, the core port, diagnostics).

#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/cmd/hv_sys_info.h"
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_oem.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/net/hv_net_addr.h"
#include "core/net/ssl/hv_http_client.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_file.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_smart_key.h"

namespace {

// Bounds the whole log path, the folder plus "/vpncore.log".
constexpr size_t kLogPathMax = 255;
constexpr size_t kCustomUrlMax = 255;
// Bounds the full local proxy URL, including the hex-encoded request.
constexpr size_t kProxyUrlMax = 511;
constexpr uint64_t kCustomBodyRoom = 65536;
// The timeout sent when the requested one is below 1.
constexpr int kCustomTimeoutDefault = 10;

// The customer message file's URL on the gateway; empty when it would be too long. Ports
// outside 1..65535 leave the port out.
std::string CustomMessagesUrl(const std::string& host, int port) {
  const bool bracket = hv_ip_pton(host.c_str(), nullptr) == AF_INET6;
  std::string url = "https://";
  url += bracket ? "[" + host + "]" : host;
  if (port >= 1 && port <= 65535) url += ":" + std::to_string(port);
  url += "/client/custom_lang.json";
  // An empty URL tells the caller to refuse the request.
  return url.size() <= kCustomUrlMax ? url : std::string();
}

}  // namespace

void HVCmdParser::GetPac(const HVJSON&, std::string& out) {
  out = hv_session_pac_reply(g_hv_session);
  result = 0;
}

void HVCmdParser::Message(const HVJSON& json, std::string& out) {
  const std::string msgid = hv_json_get_str(json, "msgid");
  const HVJSON* body = hv_json_find(json, "msgbody");
  // A msgbody that is missing or not an object is sent as empty text.
  const std::string text = body != nullptr && body->is_object() ? hv_json_dump(*body) : "";
  // The request waits for the gateway, which only the core thread itself could deliver.
  if (HVTapDock::IsCoreThread()) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[control] message %s refused: it waits for the gateway and cannot run on the "
               "core thread",
               msgid.c_str());
    // The refusal keeps the gateway reply form, so callers read it like any other message reply.
    out = HVTapTunnelMsg::ErrorReply("Not served on the core thread");
    result = HV_CMD_LOCAL_ERROR;
    return;
  }
  // The result is the code of the gateway exchange, and out receives its reply text.
  result = HVTapTunnelMsgDoer::Perform(msgid.c_str(), text.c_str(), &out);
}

void HVCmdParser::GetPort(const HVJSON& json, HVJSONObject& reply) {
  const std::string host = hv_json_get_str(json, "dst_ip");
  const auto dst_port = static_cast<uint16_t>(hv_json_get_int(json, "dst_port"));
  const auto prefer = static_cast<uint16_t>(hv_json_get_int(json, "prefer"));
  const uint16_t port = HVTapDock::GetLocalPort(host.c_str(), dst_port, prefer);
  result = port;
  reply["port"] = std::to_string(port);
  std::snprintf(scratch, sizeof(scratch), "http://127.0.0.1:%ld/get_pac", static_cast<long>(port));
  reply["pac_url"] = scratch;
}

void HVCmdParser::GetDebug(const HVJSON&, HVJSONObject& reply) {
  reply["tunnel"] = "0";
  reply["debug"] = "0";
  PutLogLevel(reply);
  result = 0;
}

void HVCmdParser::SystemLogPerform(const HVJSON& json, HVJSONObject& reply) {
  // A failed log action answers 1.
  result = HVLogging::Perform(json, reply) ? 0 : 1;
}

void HVCmdParser::SystemSetInfo(const HVJSON& json, HVJSONObject&) {
  result = 0;
  // Each call overwrites all six fields from this request, so a key that is left out replaces the
  // earlier value with what hv_json_get_str returns for it.
  g_hv_sys_info.Edit([&](HV_SYS_INFO& info) {
    info.os_version = hv_json_get_str(json, "os_version");
    info.dev_model = hv_json_get_str(json, "dev_model");
    info.dev_id = hv_json_get_str(json, "dev_id");
    info.pkgname = hv_json_get_str(json, "pkgname");
    info.wifi_mac = hv_json_get_str(json, "wifi_mac");
    info.app_priv_path = hv_json_get_str(json, "app_priv_path");
    // Without dev_model, the OS release text is used instead.
    if (info.dev_model.empty()) {
      char release[64] = {};
      info.dev_model = HVSystem::OSRelease(release, sizeof(release));
    }
    const int code = hv_json_get_int(json, "os_version_code");
    // Only positive codes replace the stored one, and they are cut to 16 bits.
    if (code > 0) info.os_version_code = static_cast<uint16_t>(code);
  });
  const std::string dir = hv_json_get_str(json, "log_dir");
  // Without log_dir the log stays as it is and the result is 0.
  if (dir.empty()) return;
  const std::string path = dir + "/vpncore.log";
  // "/vpncore.log" adds 12 characters, so a 243-character folder gives exactly 255 and passes,
  // while 244 is refused.
  if (path.size() > kLogPathMax) {
    // A cut path would name another file: refused whole.
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "SystemSetInfo refused a log folder of %ld characters (at most %ld with the file)",
               static_cast<long>(dir.size()), static_cast<long>(kLogPathMax));
    result = 1;
    return;
  }
  // The log holds the user's activity: its folder is private.
  HVFile::MakeDirs(dir.c_str(), 0700);
  // The folder is made first, so the log file can be opened in it.
  HVLogging::Init(path.c_str());
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "SystemSetInfo log_filepath=%s", path.c_str());
}

void HVCmdParser::SystemGetError(const HVJSON&, HVJSONObject& reply) {
  HVSession* session = g_hv_session;
  // Before the core has started there is no session to read.
  if (session == nullptr) {
    result = HV_CMD_NO_SESSION;
    return;
  }
  const uint32_t error = session->LastError();
  reply["err_code"] = std::to_string(error);
  // Error 0 gives an empty message instead of a catalogue lookup.
  reply["err_msg"] = error != 0 ? HVSSLVPNError::GetMessage(static_cast<int>(error)) : "";
  reply["state_code"] = std::to_string(session->StateCode());
  // The result is the error code itself, so 0 means no error.
  result = static_cast<int32_t>(error);
}

void HVCmdParser::SystemGetErrorMessages(const HVJSON&, HVJSONObject& reply) {
  HVJSONArray errors;
  HVSSLVPNError::ExportMessages(errors);
  reply["errors"] = std::move(errors);
  result = 0;
}

void HVCmdParser::SystemUpgradeErrorMessages(const HVJSON& json, HVJSONObject& reply) {
  result = 0;
  // Its exchange goes through the core port, which only the core thread serves.
  if (HVTapDock::IsCoreThread()) return;
  const int port = hv_json_get_int(json, "port");
  const std::string host = hv_json_get_str(json, "host");
  const std::string sni = hv_json_get_str(json, "sni");
  const int timeout = hv_json_get_int(json, "timeout");
  const std::string url = CustomMessagesUrl(host, port);
  if (url.empty()) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS,
               "Upgrading customize message refused: host of %ld "
               "characters is too long",
               static_cast<long>(host.size()));
    result = 1;
    return;
  }
  HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "Upgrading customize message from '%s'", url.c_str());
  HVJSONObject request;
  request["url"] = url;
  request["host"] = sni;
  // A timeout below 1 is replaced by the default.
  request["timeout"] = timeout < 1 ? kCustomTimeoutDefault : timeout;
  const std::string text = hv_json_dump(HVJSON(std::move(request)));
  // The buffer has room for a terminator, then is trimmed to the two hex digits per byte.
  std::string hex(text.size() * 2 + 1, '\0');
  hv_hex_encode(text.data(), hex.data(), text.size(), true);
  hex.resize(text.size() * 2);
  const std::string proxy_url =
      "http://127.0.0.1:" + std::to_string(HVTapDock::GetLocalPort(nullptr, 0, 0)) + "/_proxy/" +
      hex;
  if (proxy_url.size() > kProxyUrlMax) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS,
               "Upgrading customize message refused: the request is too long");
    result = 1;
    return;
  }
  HVHttpClient client;
  HVByteBuffer body(kCustomBodyRoom, 0);
  // A failed fetch leaves the result at 0 and the reply empty.
  if (!client.Fetch(body, proxy_url.c_str(), nullptr, 0, sni.empty() ? nullptr : sni.c_str())) {
    return;
  }
  HVJSON table;
  std::string error;
  hv_json_parse_text(table, std::string_view(body.CStr(), body.Length()), error);
  // A body that does not yield a JSON object adds nothing to the reply.
  const auto* members = table.get_ptr<const HVJSONObject*>();
  if (members == nullptr) return;
  // Every top-level member of the downloaded table is copied into the reply.
  for (const auto& [key, value] : *members) reply[key] = value;
  const HVJSON* msgs = hv_json_find(table, "msgs");
  // Only an array under "msgs" updates the catalogue; it is also echoed as extra_error_msgs.
  if (const auto* list = msgs != nullptr ? msgs->get_ptr<const HVJSONArray*>() : nullptr) {
    HVSSLVPNError::UpgradeCustomMessages(*list);
    reply["extra_error_msgs"] = *msgs;
  }
}

void HVCmdParser::SystemGetHook(const HVJSON&, HVJSONObject& reply) {
  reply["net"] = "0";
  reply["io"] = "0";
  result = 0;
}

void HVCmdParser::SystemDropTunnel(const HVJSON& json, HVJSONObject&) {
  result = 0;
  // Contexts belong to the core thread; from elsewhere this does nothing.
  HVTapDock* dock = HVTapDock::IsCoreThread() ? HVTapDock::Instance() : nullptr;
  if (dock == nullptr) return;
  const auto port = static_cast<uint16_t>(hv_json_get_int(json, "app_port"));
  if (port == 0) return;
  // Only the context of the loopback connection from app_port is looked up and dropped.
  HV_TAP_CTX* ctx = dock->CtxMgr().GetTap(INADDR_LOOPBACK, port, false);
  if (ctx != nullptr) dock->CtxMgr().DropTap(ctx, "[cmd]on command");
}

void HVCmdParser::SystemSetSslTimeout(const HVJSON& json, HVJSONObject& reply) {
  const auto conn = static_cast<uint16_t>(hv_json_get_int(json, "vpn_timeout_connect"));
  const auto data = static_cast<uint16_t>(hv_json_get_int(json, "vpn_timeout_io"));
  // Nonzero values replace the timeouts. Zero keeps the current value, or sets 20 and 30 while
  // still unset. For example, a first call with 0 gives 20, a later 15 gives 15, and a following 0
  // keeps 15.
  if (conn != 0) {
    g_hv_tap_conn_timeout.store(conn);
  } else if (g_hv_tap_conn_timeout.load() == 0) {
    g_hv_tap_conn_timeout.store(20);
  }
  if (data != 0) {
    g_hv_tap_data_timeout.store(data);
  } else if (g_hv_tap_data_timeout.load() == 0) {
    g_hv_tap_data_timeout.store(30);
  }
  reply["vpn_timeout_connect"] = std::to_string(g_hv_tap_conn_timeout.load());
  reply["vpn_timeout_io"] = std::to_string(g_hv_tap_data_timeout.load());
  result = 0;
}

void HVCmdParser::SystemSetLanguage(const HVJSON& json, HVJSONObject&) {
  result = 0;
  // When "language" is missing, "zhcn" is used. Anything other than "en" in any case selects
  // Chinese: "EN" gives English and "fr" gives Chinese.
  const std::string language = hv_json_get_str(json, "language", "zhcn");
  // An empty language leaves the current one unchanged.
  if (language.empty()) return;
  HVSSLVPNError::SetLanguage(strcasecmp(language.c_str(), "en") == 0 ? HV_SSLVPN_LANG_EN
                                                                     : HV_SSLVPN_LANG_CN);
}

void HVCmdParser::SystemSetOem(const HVJSON& json, HVJSONObject&) {
  result = 0;
  auto bit = [&json](const char* key, bool current) {
    // Only bit 0 counts, and a missing key keeps the current value; for example, 2 reads as off
    // and 3 as on.
    return (hv_json_get_int(json, key, current ? 1 : 0) & 1) != 0;
  };
  // This form changes only the global switch and touches nothing else.
  if (hv_json_get_int(json, "ssl_smx_global_only") != 0) {
    g_hv_ssl_smx_global.store(bit("ssl_smx_global", g_hv_ssl_smx_global.load()));
    return;
  }
  // A missing name keeps the current one.
  g_hv_oem.SetName(hv_json_get_str(json, "name", g_hv_oem.Name()).c_str());
  g_hv_ssl_smx_global.store(bit("ssl_smx_global", g_hv_ssl_smx_global.load()));
  g_hv_oem.no_tun_filter.store(bit("no_tun_filter", g_hv_oem.no_tun_filter.load()));
  g_hv_oem.dns_gateway.store(bit("dns_gateway", g_hv_oem.dns_gateway.load()));
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "Set OEM name: %s, dns_gateway=%d",
             g_hv_oem.Name().c_str(), g_hv_oem.dns_gateway.load() ? 1 : 0);
  const HVJSON* messages = hv_json_find(json, "messages");
  if (const auto* list = messages != nullptr ? messages->get_ptr<const HVJSONArray*>() : nullptr) {
    HVSSLVPNError::UpgradeMessages(*list);
  }
  const std::string package = hv_json_get_str(json, "packagename");
  if (!package.empty()) {
    g_hv_sys_info.Edit([&](HV_SYS_INFO& info) {
      // The package name only fills an empty pkgname, so a name from system_set_info is kept.
      if (info.pkgname.empty()) info.pkgname = package;
    });
  }
  HVJSONObject ignored;
  // The language goes through SystemSetLanguage, so a request without "language" gets its default
  // handling.
  SystemSetLanguage(json, ignored);
  const std::string cipher = hv_json_get_str(json, "ssl_smx_cipher");
  // At most 15 characters of the cipher are passed on.
  if (!cipher.empty()) hv_ssl_smx_reset(cipher.substr(0, 15).c_str(), nullptr, nullptr, nullptr);
  result = 0;
}
