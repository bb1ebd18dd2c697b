#include "core/login/hv_orvkey_module.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/engine/cmd/hv_cmd_identity.h"
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "core/net/hv_http_msg.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_smart_key.h"
#include "core/security/hv_ssl_context.h"

namespace {

std::atomic<uint64_t (*)()> g_orvkey_clock{nullptr};

// The 65-byte buffer holds any 64-bit value in any base down to 2, plus the terminator.
std::string Itoa(int64_t v) {
  char buf[65];
  return hv_itoa(v, buf, 10);
}

std::string Str(const HVJSON& j, const char* key, const char* def = "") {
  return hv_json_get_str(j, key, def);
}

// A decimal integer from the leading digits (optional sign); 0 without digits.
int LeadingInt(const std::string& text) {
  errno = 0;
  // strtoll stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0. Values outside
  // int range are clamped, so "99999999999" gives INT_MAX.
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Only an object is copied as the device attributes.
void PutDevAttr(const HVJSON& request, HVJSONObject& out, bool always) {
  // The always flag decides what happens when dev_feature is missing or not an object:
  // registration still gets an empty dev_attr object, while login and user-data requests leave the
  // key out.
  const HVJSON* dev = hv_json_find(request, "dev_feature");
  if (dev != nullptr && dev->is_object()) {
    out["dev_attr"] = *dev;
  } else if (always) {
    out["dev_attr"] = HVJSON::object();
  }
}

const HVJSON& ArrayOrEmpty(const HVJSON& body, const char* key) {
  return hv_json_get_arr(body, key);
}

void PutCommon(const HVJSON& body, HVJSONObject& data) {
  // These fields go into every reply: version defaults to "1", status is written as decimal text
  // and message defaults to empty.
  data["version"] = Str(body, "version", "1");
  data["status"] = Itoa(hv_json_get_int(body, "status"));
  data["message"] = Str(body, "message");
}

HVJSON PasswordPolicy(const HVJSON& body, const char* key) {
  HVJSONObject policy;
  // The policy arrives as a single string and is expanded into an object by the VPN module's
  // parser.
  HVVPNModule::ParsePasswordPolicy(policy, hv_json_get_str(body, key));
  return HVJSON(std::move(policy));
}

}  // namespace

HVOrvKeyModule::HVOrvKeyModule(HV_TAP_CTX* ctx) : ctx_(ctx) {
  // Zeroing scratch_ makes it start as an empty C string.
  std::memset(scratch_, 0, sizeof(scratch_));
}

uint64_t HVOrvKeyModule::NowSeconds() {
  auto fn = g_orvkey_clock.load();
  // The clock gives milliseconds and integer division truncates them to whole seconds, so 1500 ms
  // becomes 1.
  return (fn != nullptr ? fn() : HVSystem::NowMills()) / 1000;
}

void HVOrvKeyModule::SetClockForTesting(uint64_t (*now_mills)()) {
  g_orvkey_clock.store(now_mills);
}

std::string HVOrvKeyModule::Timestamp() {
  // The text is formatted into scratch_ and then copied into the returned string, so later writes
  // to scratch_ leave the returned value unchanged.
  std::snprintf(scratch_, sizeof(scratch_), "%llu", static_cast<unsigned long long>(NowSeconds()));
  return scratch_;
}

void HVOrvKeyModule::CopyExtraFields(const HVJSON& src, HVJSONObject& dst) {
  if (!src.is_object()) return;
  for (auto it = src.begin(); it != src.end(); ++it) {
    // A key matches when rfind at position 0 finds the prefix. Keys keep their "extra_" prefix and
    // replace any same-named key already in dst.
    if (it.key().rfind("extra_", 0) == 0) dst[it.key()] = it.value();
  }
}

// ---- requests ---------------------------------------------------------------------------

int32_t HVOrvKeyModule::BuildRequest(uint32_t msgid, const HVJSON& request, HVJSONObject& out) {
  // These three fields are written before dispatch. Handlers run afterwards, and OnReqUniqRegist
  // and OnReqUnbindDevice overwrite version.
  out["version"] = "201710";
  out["ticket"] = Str(request, "access_token");
  out["dev_id"] = Str(request, "dev_id");
  switch (msgid) {
    case HV_MSG_ORVKEY_LOGIN:
    case HV_MSG_SECTOKEN_LOGIN:
      // Only login can return non-zero, because certificate setup may fail. Tags without a case,
      // such as logout or backup download, get only the three common fields.
      return OnReqLogin(request, out);
    case HV_MSG_ORVKEY_GET_APPINFO:
      out["d"] = Str(request, "app_code");
      return 0;
    case HV_MSG_ORVKEY_AUTH_APP:
      OnReqAuthApp(request, out);
      return 0;
    case HV_MSG_ORVKEY_BACKUP_UPLOAD:
      out["backup_data"] = Str(request, "backup_data");
      return 0;
    case HV_MSG_ORVKEY_REFRESH_TOKEN:
      OnReqRefreshToken(request, out);
      return 0;
    case HV_MSG_ORVKEY_GET_USERDATA:
      OnReqGetUserData(request, out);
      return 0;
    case HV_MSG_ORVKEY_RESET_PASSWORD:
      OnReqResetPassword(request, out);
      return 0;
    case HV_MSG_ORVKEY_REQUEST_AUTH_CODE:
      out["app_id"] = Str(request, "app_id");
      return 0;
    case HV_MSG_ORVKEY_UNIQ_REGIST:
      OnReqUniqRegist(request, out);
      return 0;
    case HV_MSG_ORVKEY_PUSH_RESPOND:
      OnReqPushRespond(request, out);
      return 0;
    case HV_MSG_ORVKEY_UNBIND_DEVICE:
      OnReqUnbindDevice(request, out);
      return 0;
    default:
      return 0;
  }
}

int32_t HVOrvKeyModule::OnReqLogin(const HVJSON& request, HVJSONObject& out) {
  // dev_os is always sent as "macOS", whatever the request holds.
  out["dev_os"] = "macOS";
  out["dev_os_version"] = Str(request, "dev_os_version");
  out["dev_model"] = Str(request, "dev_model");
  std::string authid = Str(request, "authid");
  // authid is sent as a number taken from its leading digits, and only when the request supplies
  // one.
  if (!authid.empty()) out["authid"] = LeadingInt(authid);

  // auth_cert_type is read first and cert_type is the fallback. Any non-empty value selects
  // certificate login; otherwise username and password are sent.
  std::string cert_type = hv_json_get_str(request, "auth_cert_type", Str(request, "cert_type"));
  if (!cert_type.empty()) {
    int32_t rc = BuildCertLogin(request, out);
    if (rc != 0) return rc;
  } else {
    out["username"] = Str(request, "username");
    out["password"] = Str(request, "password");
  }
  out["timestamp"] = Timestamp();
  int req_code = hv_json_get_int(request, "req_code");
  // login_step is req_code as text when it is at least 1, else "1". So 0 or a negative value sends
  // "1".
  out["login_step"] = req_code >= 1 ? Itoa(req_code) : std::string("1");
  out["rooted"] = Str(request, "rooted", "0");
  out["virus"] = Str(request, "virus", "0");
  out["sms"] = Str(request, "check_code_sms");
  out["mail_auth_code"] = Str(request, "check_code_mail");
  CopyExtraFields(request, out);
  // dev_attr is added only when the request carries a dev_feature object.
  PutDevAttr(request, out, false);
  out["push_token"] = Str(request, "push_token");
  return 0;
}

int32_t HVOrvKeyModule::BuildCertLogin(const HVJSON& request, HVJSONObject& out) {
  // Each value reads the auth_cert_* key first and falls back to the unprefixed key.
  std::string type = hv_json_get_str(request, "auth_cert_type", Str(request, "cert_type"));
  std::string content = hv_json_get_str(request, "auth_cert_base64", Str(request, "cert_base64"));
  std::string pass = hv_json_get_str(request, "auth_cert_pass", Str(request, "cert_pass"));
  std::string sign = hv_json_get_str(request, "auth_cert_sign", Str(request, "cert_sign"));
  // The log shows the content length but only the first 16 characters of the content and of sign.
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
             "[%p][orvkey][login] received certificte info: type=%s, content=[%ld]%.16s..., "
             "sign=%.16s...",
             static_cast<void*>(ctx_), type.c_str(), static_cast<long>(content.size()),
             content.c_str(), sign.c_str());
  // ASCII upper-casing lets lower-case input match the "ALG", "RSA" and "YES" comparisons below;
  // "alg=rsa&sign=yes" becomes "ALG=RSA&SIGN=YES". The upper-cased sign is also what is sent as
  // auth_cert_sign.
  for (char& c : sign) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }

  std::string query_text = sign;
  HV_HTTP_QUERY query{};
  hv_http_query_parse(&query, query_text.data());
  // Any algorithm other than RSA is sent as SM2, and any value other than YES is sent as NO.
  const std::string alg = std::strcmp(hv_http_query_get(&query, "ALG"), "RSA") == 0 ? "RSA" : "SM2";
  const std::string sig = std::strcmp(hv_http_query_get(&query, "SIGN"), "YES") == 0 ? "YES" : "NO";
  const std::string two =
      std::strcmp(hv_http_query_get(&query, "TWOWAY"), "YES") == 0 ? "YES" : "NO";
  // On each certificate login the context's two-way flag is set or cleared to follow TWOWAY.
  // Without a context, as in the command entry point, nothing is recorded.
  if (ctx_ != nullptr) {
    if (two == "YES") {
      ctx_->flags |= HV_TAP_FLAG_TWOWAY;
    } else {
      ctx_->flags &= static_cast<uint16_t>(~HV_TAP_FLAG_TWOWAY);
    }
  }
  // The normalised type is rebuilt in a fixed order, for example "ALG=RSA&SIGN=NO&TWOWAY=YES".
  out["auth_cert_type"] = "ALG=" + alg + "&SIGN=" + sig + "&TWOWAY=" + two;

  // Content longer than 128 characters is treated as a certificate file sent by the client.
  // Shorter content, including empty, sends the certificate lookup to the hardware token below.
  if (content.size() > 128) {
    // A PKCS#12 file in base64; with two-way TLS it becomes the client certificate.
    out["auth_cert_base64"] = content;
    out["auth_cert_sign"] = sign;
    if (ctx_ != nullptr && (ctx_->flags & HV_TAP_FLAG_TWOWAY) != 0) {
      // The decoded PKCS#12 is loaded with pass into the client TLS context. A missing context
      // counts as not-PKCS#12, and any non-zero result becomes HV_ERR_ORVKEY_CERTIFICATE, which
      // stops the request.
      HVByteBuffer der(4096, 0);
      hv_base64_decode(der, content.c_str(), content.size());
      HVSSLCtxPtr ssl_ctx = hv_ssl_client_ctx(0);
      int rc = ssl_ctx
                   ? hv_ssl_ctx_use_pkcs12(ssl_ctx.get(), der.Data(), der.Length(), pass.c_str())
                   : HV_PKCS12_NOT_PKCS12;
      if (rc != 0) {
        HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_DEV,
                   "[orvkey][login] Set certificate to SSL_CTX failed");
        return HV_ERR_ORVKEY_CERTIFICATE;
      }
    }
    // Without two-way TLS the file and sign are only forwarded.
    return 0;
  }

  // A certificate on a hardware token, unlocked with the password as PIN. A failure that left
  // no code of its own is still a failure.
  auto token_error = [](int fallback) {
    int code = HVSmartKey::LastError();
    return code != 0 ? code : fallback;
  };
  HVSmartKey* key = HVSmartKey::Instance(pass.c_str(), nullptr, nullptr, nullptr);
  if (key == nullptr) return token_error(HV_SMART_KEY_ERR_LOAD);
  HVByteBuffer cert;
  // The token's certificate is read and then signed by the token over its own bytes. The
  // certificate goes out as base64, while the signature is copied byte for byte as text.
  int rc = key->GetCertificate(cert);
  if (rc != 0) return token_error(rc);
  HVByteBuffer signature;
  rc = key->Sign(signature, cert.Data(), cert.Length());
  if (rc != 0) return token_error(rc);
  HVByteBuffer cert64;
  hv_base64_encode(cert64, cert.Data(), cert.Length());
  out["auth_cert_base64"] = std::string(cert64.CStr(), cert64.Length());
  out["auth_cert_sign"] = std::string(signature.CStr(), signature.Length());
  return 0;
}

void HVOrvKeyModule::OnReqAuthApp(const HVJSON& request, HVJSONObject& out) {
  out["app_id"] = Str(request, "app_id");
  out["sid"] = Str(request, "sid");
  out["username"] = Str(request, "username");
  out["password"] = Str(request, "password");
  // auth_status carries the integer from "refuse" unchanged.
  out["auth_status"] = hv_json_get_int(request, "refuse");
  CopyExtraFields(request, out);
}

void HVOrvKeyModule::OnReqRefreshToken(const HVJSON& request, HVJSONObject& out) {
  out["refresh_token"] = Str(request, "refresh_token");
  out["push_token"] = Str(request, "push_token");
}

void HVOrvKeyModule::OnReqGetUserData(const HVJSON& request, HVJSONObject& out) {
  out["timestamp"] = Timestamp();
  PutDevAttr(request, out, false);
}

void HVOrvKeyModule::OnReqResetPassword(const HVJSON& request, HVJSONObject& out) {
  out["old_pass"] = Str(request, "password_old");
  out["new_pass"] = Str(request, "password_new");
  out["sms"] = Str(request, "verify_code");
  // Unlike login, req_code is sent as is, so 0 stays "0".
  out["login_step"] = Itoa(hv_json_get_int(request, "req_code"));
}

void HVOrvKeyModule::OnReqUniqRegist(const HVJSON& request, HVJSONObject& out) {
  // This overwrites the "201710" set by BuildRequest. Request keys here are read exactly as
  // spelled.
  out["version"] = "201709";
  out["guid"] = Str(request, "dev_guid");
  out["app_packagename"] = Str(request, "app.pkgname");
  out["app_signature"] = Str(request, "app.signaure");
  out["app_uid"] = Str(request, "app.uid");
  out["timestamp"] = Timestamp();
  out["username"] = Str(request, "username");
  out["request_type"] = hv_json_get_int(request, "request_type");
  // With always set to true, dev_attr is sent even when the request has no dev_feature object.
  PutDevAttr(request, out, true);
}

void HVOrvKeyModule::OnReqPushRespond(const HVJSON& request, HVJSONObject& out) {
  out["sid"] = Str(request, "push_id");
  // allows equal to 1 sends response 0; any other value sends 1.
  out["response"] = hv_json_get_int(request, "allows") == 1 ? 0 : 1;
}

void HVOrvKeyModule::OnReqUnbindDevice(const HVJSON& request, HVJSONObject& out) {
  // This overwrites the version set by BuildRequest.
  out["version"] = "201803";
  out["target_dev_id"] = Str(request, "dev_id_target");
}

// ---- replies ----------------------------------------------------------------------------

void HVOrvKeyModule::ParseResponse(uint32_t msgid, const HVJSON& body, HVJSONObject& out) {
  // Common fields are written first and handlers may overwrite them; for example, OnRspLogin
  // changes the version default to "2.0".
  HVJSONObject data;
  PutCommon(body, data);
  switch (msgid) {
    case HV_MSG_ORVKEY_LOGIN:
    case HV_MSG_ORVKEY_GET_USERDATA:
    case HV_MSG_SECTOKEN_LOGIN:
      // Login, user data and security-token login share one reply mapping. Tags without a case get
      // only the common fields.
      OnRspLogin(body, data);
      break;
    case HV_MSG_ORVKEY_GET_APPINFO:
      OnRspGetAppInfo(body, data);
      break;
    case HV_MSG_ORVKEY_AUTH_APP:
      OnRspAuthApp(body, data);
      break;
    case HV_MSG_ORVKEY_BACKUP_DOWNLOAD:
      data["backup_data"] = Str(body, "backup_data");
      break;
    case HV_MSG_ORVKEY_REFRESH_TOKEN:
      // The gateway's "ticket" is renamed to the client's "access_token".
      data["access_token"] = Str(body, "ticket");
      data["refresh_token"] = Str(body, "refresh_token");
      break;
    case HV_MSG_ORVKEY_REQUEST_AUTH_CODE:
      data["auth_code"] = Str(body, "code");
      break;
    case HV_MSG_ORVKEY_UNIQ_REGIST:
      OnRspUniqRegist(body, data);
      break;
    default:
      break;
  }
  out["data"] = HVJSON(std::move(data));
}

void HVOrvKeyModule::OnRspLogin(const HVJSON& body, HVJSONObject& data) {
  data["version"] = Str(body, "version", "2.0");
  int uid = hv_json_get_int(body, "uid");
  // uid values below 1025, including 0 or a missing uid, are reported as "1024"; a uid of 3000
  // stays "3000".
  data["uid"] = uid >= 1025 ? Itoa(uid) : std::string("1024");
  data["access_token"] = Str(body, "ticket");
  data["refresh_token"] = Str(body, "refresh_token");
  int timeout = hv_json_get_int(body, "token_timeout");
  // A token_timeout of zero or less is reported as "7200".
  data["token_timeout"] = timeout > 0 ? Itoa(timeout) : std::string("7200");
  data["orvkey_uname"] = Str(body, "username");
  const HVJSON* extra = hv_json_find(body, "extra");
  // extra is copied as is, or set to null when absent.
  data["extra"] = extra != nullptr ? *extra : HVJSON();
  data["gesture"] = Itoa(hv_json_get_int(body, "gesture", 1));
  data["req_code"] = Itoa(hv_json_get_int(body, "login_step"));
  data["otp_key"] = Str(body, "key");
  data["otp_mask"] = Str(body, "otp_mask");
  data["otp_expires"] = Itoa(hv_json_get_int(body, "expires"));
  data["otp_offset"] = Itoa(hv_json_get_int(body, "offset"));
  data["otp_step"] = Itoa(hv_json_get_int(body, "step", 30));
  data["otp_digits"] = Itoa(hv_json_get_int(body, "digits", 6));
  data["otp_algo"] = Str(body, "algorithm", "sha1");
  data["otp_offline"] = Itoa(hv_json_get_int(body, "offline_allowed"));
  data["orvkey_pubkey"] = Str(body, "rsa_key");

  // orvkey_backup is "0" when backup is disabled. When enabled, a backup_data string longer than
  // 64 characters gives "3"; otherwise its integer reading decides, with 0 giving "2" and anything
  // else "3".
  const char* backup = "0";
  if (hv_json_get_int(body, "backup_enabled") != 0) {
    if (Str(body, "backup_data").size() > 64) {
      backup = "3";
    } else {
      backup = hv_json_get_int(body, "backup_data") == 0 ? "2" : "3";
    }
  }
  data["orvkey_backup"] = backup;
  data["password_resetable"] = hv_json_get_int(body, "modify_pass_enabled") != 0 ? "1" : "0";
  data["vcode_phone"] = Str(body, "phone_number");
  data["vcode_email"] = Str(body, "email");
  data["vcode_timeout"] = Itoa(hv_json_get_int(body, "interval"));
  data["notice_msg"] = Str(body, "login_hint");
  data["net_type"] = Itoa(hv_json_get_int(body, "netType"));
  data["password_policy"] = PasswordPolicy(body, "password_policy");

  HVJSON apps = HVJSON::array();
  // Each app entry is renamed into the client's field names, and a missing list yields an empty
  // array.
  for (const HVJSON& item : ArrayOrEmpty(body, "app_list")) {
    HVJSONObject app;
    app["app_id"] = Str(item, "app_id");
    app["app_title"] = Str(item, "app_name");
    app["app_icon"] = Str(item, "icon");
    app["app_web_url"] = Str(item, "login_uri");
    app["app_ios_bundleid"] = Str(item, "ios_bundle_id");
    app["app_ios_scheme"] = Str(item, "ios_scheme");
    app["app_android_pkgname"] = Str(item, "android_package");
    app["app_android_sighash"] = Str(item, "android_sign");
    apps.push_back(HVJSON(std::move(app)));
  }
  data["app_list"] = std::move(apps);
  // Reply members prefixed "extra_" pass through under their own names.
  CopyExtraFields(body, data);
  data["gather_dev_feature"] = Itoa(hv_json_get_int(body, "gather_dev_attr"));
  data["its_id"] = Str(body, "server_id");
  // Both lists are passed through unchanged, or as empty arrays when absent.
  data["push_list"] = ArrayOrEmpty(body, "push_list");
  data["bind_dev_list"] = ArrayOrEmpty(body, "device_list");
}

void HVOrvKeyModule::OnRspGetAppInfo(const HVJSON& body, HVJSONObject& data) {
  PutCommon(body, data);
  data["app_id"] = Str(body, "app_id");
  data["sid"] = Str(body, "sid");
  data["type"] = Itoa(hv_json_get_int(body, "type"));
  data["icon"] = Str(body, "icon");
  data["name"] = Str(body, "app_name");
  data["auth_hint"] = Str(body, "login_hint");
  data["bind_hint"] = Str(body, "binding_hint");
  data["bind_uname"] = Str(body, "transmit_name");
  data["bind_passw"] = Str(body, "transmit_pass");
  data["bind_passw_policy"] = PasswordPolicy(body, "password_policy");
}

void HVOrvKeyModule::OnRspAuthApp(const HVJSON& body, HVJSONObject& data) {
  data["app_id"] = Str(body, "app_id");
  data["sid"] = Str(body, "sid");
  data["uid"] = Str(body, "uid");
  data["verify_token"] = Str(body, "verify_token");
}

void HVOrvKeyModule::OnRspUniqRegist(const HVJSON& body, HVJSONObject& data) {
  data["dev_guid"] = Str(body, "guid");
  data["access_token"] = Str(body, "token");
  // The whole key: a cut key would be a different password for the buffer-encryption command.
  data["encrypt_key"] = "[base64]" + Str(body, "key");
  // Both integers are written as decimal text.
  data["expires"] = Itoa(hv_json_get_int(body, "expires_in"));
  data["time_offset"] = Itoa(hv_json_get_int(body, "offset"));
  data["hint_text"] = Str(body, "login_hint");
}

int32_t hv_cmd_identity_module(HVCmdParser* cmd, const char* name, const HVJSON& params,
                               HVJSONObject& result) {
  // The module is built without a context, so certificate flags are never touched, and a fresh
  // module per call keeps scratch_ private to that call.
  HVOrvKeyModule module(nullptr);
  return module.Execute(cmd, name, params, result);
}
