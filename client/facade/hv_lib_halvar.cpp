/*
 * Wraps core commands for the application. Each method builds a JSON object of string values,
 * dumps it and passes it to HVExeCmd, HVExeCmdReply or HVBrokerControl. Replies come back as
 * result codes, parsed JSON or optionals. Install() registers HVSessionCallback with the broker,
 * so session events reach HVNotificationCenter only after it has run. Commands that wait on the
 * core are moved off the main thread through OffMain().
 */
#include "client/facade/hv_lib_halvar.h"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "client/kits/hv_app_log.h"
#include "client/kits/hv_base64_kit.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_data_kit.h"
#include "client/kits/hv_misc_kit.h"
#include "client/kits/hv_notification_center.h"
#include "core/engine/hv_core_entry.h"
#include "core/login/hv_broker_entry.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// Runs a command without reading its reply; its result code.
int Send(const char* cmd, const HVJSON& params) {
  // The reply buffer is null with size 0, so only the result code comes back.
  return HVExeCmd(cmd, hv_json_dump(params).c_str(), nullptr, 0);
}

// On the main thread the task goes to the global pool; elsewhere it runs now.
void OffMain(HVTask task) {
  // Off the main thread the task runs synchronously, so callers there wait for the command to
  // finish.
  if (HVDispatch::isMainThread()) {
    HVDispatch::async(std::move(task));
  } else {
    task();
  }
}

const char* Flag(bool on) {
  return on ? "1" : "0";
}

}  // namespace

int HVLogDiscard(const char*) {
  return 0;
}

void HVLogWriter(const char* line, size_t length) {
  HVLogAppend(line, length);
}

void HVLibHalvar::Install() {
  static std::once_flag once;
  // call_once lets every entry point call Install() while the three registrations happen only
  // once.
  std::call_once(once, [] {
    g_hv_log_callback.store(HVLogDiscard);
    HVBrokerSetCallback(&HVLibHalvar::HVSessionCallback);
    HVLogSetSink(HVLogWriter);
  });
}

void HVLibHalvar::HVSessionCallback(const char* topic, const char* json) {
  HVLog(2, "[trace][vpncli]HVSessionCallback %s, %s", topic != nullptr ? topic : "",
        json != nullptr ? json : "");
  HVJSON content;
  std::string error;
  // A missing, unparsable or non-object payload is posted as an empty object, so observers always
  // find an object under "content".
  if (json == nullptr || !hv_json_parse_text(content, json, error) || !content.is_object()) {
    content = HVJSONObject();
  }
  HVJSONObject object;
  object["topic"] = topic != nullptr ? topic : "";
  object["content"] = std::move(content);
  // Example: topic "x" with json "[1]" posts {"topic":"x","content":{}}.
  HVNotificationCenter::defaultCenter().post(kHVSessionNotificationName, HVJSON(object));
}

void HVLibHalvar::setSystemInfo() {
  HVJSONObject params;
  params["os"] = HVMiscKit::osName();
  params["os_version"] = HVMiscKit::macosVersion();
  params["dev_id"] = HVMiscKit::osUUID();
  params["pkgname"] = HV_BUNDLE_IDENTIFIER;
  // The same private folder the application keeps its own files in (made 0700 when missing).
  params["app_priv_path"] = HVMiscKit::privateFolder();
  params["log_dir"] = HVMiscKit::logFolder();
  Send("sys_set_info", HVJSON(params));
}

void HVLibHalvar::setOEMInfo(const HVJSON& info) {
  Send("sys_set_oem", info);
}

int64_t HVLibHalvar::getPort() {
  // Polls until the core reports a port: up to ten more tries 10 ms apart, about 100 ms. It then
  // returns whatever the last call gave, possibly 0.
  int port = HVGetPort(nullptr, 0);
  for (int i = 0; port == 0 && i < 10; ++i) {
    usleep(10000);
    port = HVGetPort(nullptr, 0);
  }
  return port;
}

std::optional<std::string> HVLibHalvar::encryptBufferPasswordAlgo(
    bool encrypt, const std::optional<std::string>& buffer,
    const std::optional<std::string>& password, const std::optional<std::string>& algo) {
  if (!buffer.has_value()) return std::nullopt;
  HVJSONObject params;
  params["encrypt"] = Flag(encrypt);
  // Without a password, the one stored in settings (or its default) is used.
  params["password"] = password.has_value() ? *password
                                            : HVSettings::GetString(kHVSettingCryptBufferPassword,
                                                                    kHVCryptBufferPasswordDefault);
  params["algorithm"] = algo.value_or("aes");
  // Encrypting sends the plain buffer base64-encoded and returns the reply's base64 text
  // unchanged. Decrypting sends the buffer as given and base64-decodes the reply.
  params["base64"] = encrypt ? HVBase64Kit::encodeString(*buffer) : *buffer;
  const std::optional<HVJSON> reply = executeEnhancedCmdParam("vspace_crypt_buffer", params);
  // Without a reply nothing was encrypted or decrypted: the input must not pass for the output.
  if (!reply.has_value()) return std::nullopt;
  const HVJSON* out = hv_json_find(*reply, "base64");
  if (out == nullptr || !out->is_string()) return std::nullopt;
  const std::string& text = out->get_ref<const std::string&>();
  if (encrypt) return text;
  return HVBase64Kit::decodeString(text);
}

void HVLibHalvar::setLogout() {
  Send("session_set_userdata", HVJSON(HVJSONObject{{"uid", "0"}}));
}

int HVLibHalvar::setTunnelFlagsForPort(uint64_t flags, int64_t port) {
  HVJSONObject params;
  params["app_port"] = std::to_string(port);
  // Example: flags 0x30 sends two_way "1" and ssl_smx "4"; flags 0 sends "0" for both.
  params["two_way"] = Flag((flags & 0x10) != 0);
  params["ssl_smx"] = (flags & 0x20) != 0 ? "4" : "0";
  return Send("tunnel_set_option", HVJSON(params));
}

void HVLibHalvar::executeCmdParam(const std::string& cmd, const std::string& param) {
  HVExeCmd(cmd.c_str(), param.c_str(), nullptr, 0);
}

std::optional<HVJSON> HVLibHalvar::executeEnhancedCmdParam(const std::string& cmd,
                                                           const std::optional<HVJSON>& param) {
  // An absent param sends "{}".
  const std::string params = param.has_value() ? hv_json_dump(*param) : "{}";
  std::string reply;
  HVExeCmdReply(cmd.c_str(), params.c_str(), &reply);
  // An empty reply, one longer than kMaxReply, or text that is not JSON all give nullopt, so
  // callers cannot tell these apart.
  if (reply.empty() || reply.size() > kMaxReply) return std::nullopt;
  HVJSON parsed;
  std::string error;
  if (!hv_json_parse_text(parsed, reply, error)) return std::nullopt;
  return parsed;
}

int64_t HVLibHalvar::openProxyMappingForIPPort(const std::string& ip, int64_t port) {
  // Ports outside 1..65535 return 0 without asking the core.
  if (port < 1 || port > 65535) return 0;
  return HVGetPort(ip.c_str(), static_cast<int>(port));
}

std::string HVLibHalvar::reverseProxyServiceURLHeaders(const std::string& url,
                                                       const std::optional<HVJSON>& headers) {
  HVJSON object = headers.has_value() && headers->is_object() ? *headers : HVJSON(HVJSONObject());
  // Set after the copy, so a "url" key among the headers is overwritten.
  object["url"] = url;
  const std::string hex =
      HVDataKit::hexStringByDataGap(HVDataKit::dataFromString(hv_json_dump(object)), false);
  const std::string host = loopbackIP() == "127.0.0.1" ? "127.0.0.1" : "[::1]";
  return "http://" + host + ":" + std::to_string(HVGetPort(nullptr, 0)) + "/_proxy/" + hex;
}

int HVLibHalvar::getLastErrorCode() {
  // The result code of sys_get_error is itself the error code returned.
  return HVExeCmd("sys_get_error", "{}", nullptr, 0);
}

void HVLibHalvar::setSSLConnectTimeoutSoTimeout(int64_t connect_timeout, int64_t io_timeout) {
  HVJSONObject params;
  params["vpn_timeout_connect"] = std::to_string(connect_timeout);
  params["vpn_timeout_io"] = std::to_string(io_timeout);
  Send("sys_set_ssl_timeout", HVJSON(params));
}

void HVLibHalvar::setVPNHostnamePortSniFixedIPCompletion(
    const std::string& host, int64_t port, const std::optional<std::string>& sni, bool fixed_ip,
    std::function<void(const std::optional<HVJSON>&)> completion) {
  HVJSONObject params;
  params["vpn_host"] = host;
  params["vpn_port"] = std::to_string(port);
  // An absent or empty sni falls back to host.
  params["vpn_sni"] = sni.has_value() && !sni->empty() ? *sni : host;
  params["vpn_ip_fixed"] = Flag(fixed_ip);
  // From the main thread the command and the completion run on the pool; otherwise both run before
  // this returns.
  OffMain([params = HVJSON(std::move(params)), completion = std::move(completion)] {
    const std::optional<HVJSON> reply = executeEnhancedCmdParam("session_set_vpn", params);
    if (completion) completion(reply);
  });
}

bool HVLibHalvar::putSSLFingerprintHostPort(const std::optional<std::string>& fingerprint,
                                            const std::optional<std::string>& host, int64_t port) {
  HVJSONObject params;
  params["host"] = host.value_or("");
  params["port"] = std::to_string(port);
  params["fingerprint"] = fingerprint.value_or("");
  params["digest"] = "sha1";
  const std::string text = hv_json_dump(HVJSON(params));
  // The bridge waits for the core: the main thread hands it to the pool and does not wait.
  if (HVDispatch::isMainThread()) {
    // text is captured by value so it outlives this call; the outcome is not known yet and true is
    // returned at once.
    HVDispatch::async([text] { HVBrokerControl("ssl_fingerprint_put", text.c_str(), nullptr, 0); });
    return true;
  }
  // The bridge answers 0 for a completed exchange; whether the pin was stored is the reply's.
  char reply[512] = "";
  if (HVBrokerControl("ssl_fingerprint_put", text.c_str(), reply, sizeof(reply)) != 0) return false;
  HVJSON value;
  std::string error;
  hv_json_parse_text(value, reply, error);
  // errcode must be present and 0; the -1 default turns a missing one into false.
  return hv_json_get_int(value, "errcode", -1) == 0;
}

void HVLibHalvar::clearSSLFingerprint() {
  HVBrokerControl("ssl_fingerprint_put", "{}", nullptr, 0);
}

bool HVLibHalvar::checkSSLFingerprintHostPortServername(
    const std::optional<std::string>& fingerprint, const std::optional<std::string>& host,
    int64_t port, const std::optional<std::string>& servername) {
  HVJSONObject params;
  params["host"] = host.value_or("");
  params["port"] = std::to_string(port);
  params["fingerprint"] = fingerprint.value_or("");
  params["servername"] = servername.value_or("");
  // True only when the command's result code is 0.
  return Send("ssl_fingerprint_check", HVJSON(params)) == 0;
}

void HVLibHalvar::updateSessionExtras(const std::optional<HVJSON>& extras) {
  if (!extras.has_value() || extras->is_null()) return;
  Send("session_set_auth_extra", *extras);
}

void HVLibHalvar::setBypassAddresses(const std::vector<std::string>& addresses) {
  HVJSONArray list;
  for (const std::string& entry : addresses) {
    // Splits at the first colon: "a:443" gives ip "a" and port "tcp:443", and an entry without a
    // colon gets port "any".
    const size_t colon = entry.find(':');
    HVJSONObject item;
    if (colon != std::string::npos) {
      item["ip"] = entry.substr(0, colon);
      item["port"] = "tcp:" + entry.substr(colon + 1);
    } else {
      item["ip"] = entry;
      item["port"] = "any";
    }
    list.emplace_back(std::move(item));
  }
  HVJSONObject params;
  params["address"] = std::move(list);
  params["pkgname"] = HVJSONArray();
  params["reset"] = "1";
  OffMain([params = HVJSON(std::move(params))] { Send("session_set_bypass", params); });
}

int HVLibHalvar::setSSLCertificateDataPassword(const std::string& data,
                                               const std::optional<std::string>& password) {
  HVJSONObject params;
  params["pfx_base64"] = HVBase64Kit::encodeString(data);
  params["password"] = password.value_or("");
  return Send("ssl_certificate_set", HVJSON(params));
}

int HVLibHalvar::sessionLoginRenew() {
  return HVExeCmd("session_login_renew", "{}", nullptr, 0);
}

int HVLibHalvar::getWhoami() {
  return HVExeCmd("session_get_whoami", "{}", nullptr, 0);
}

bool HVLibHalvar::setTunnelState(int64_t state) {
  return Send("session_set_tunnel", HVJSON(HVJSONObject{{"state", std::to_string(state)}})) != 0;
}
