/*
 * Builds and parses the gateway's SAC-Auth messages, and converts authentication-server records,
 * load-balanced line lists and the gateway connection's hardware address into client values.
 * BuildRequest picks the credential fields by auth_sub_type. On the certificate path it may
 * install a client certificate and change the context's TLS-kind and two-way flags, and it always
 * stores the finished body text on the context. ParseResponse base64-encodes that stored text into
 * login_json, so a build must come before the parse on the same context for login_json to be
 * non-empty. ParseAuthServer serves both the reply's next-step record and each portal AuthList
 * entry, and numeric reply values reach the client as decimal strings.
 */
#include <cstdlib>
#include <cstring>

#include <event2/bufferevent.h>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/gateway/hv_vpn_msg_sac_auth.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "core/login/hv_vpn_module_util.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"

namespace {

constexpr size_t kCertNameMin = 128;  // a longer "username" is the base64 PKCS#12 file

// This device description is sent in the main body only when the request has no device_info
// object. Only package_name depends on the request; it falls back to "vpncore".
HVJSONObject FixedDeviceInfo(const HVJSON& request) {
  std::string package = hv_json_get_str(request, "app_pkgname");
  HVJSONObject info;
  info["admins"] = HVJSONArray();
  info["antivirus"] = "1";
  info["devid"] = "012345678901234567890123456789WQ";
  info["imei"] = "0123456789ABCDE";
  info["manufacturer"] = "ZEV";
  info["model"] = "ZEV-SDK";
  info["name"] = "ZEV-SDK";
  info["os"] = "macOS";
  info["os_version"] = "1.0";
  info["package_name"] = package.empty() ? "vpncore" : package;
  info["product"] = "ZEV-SDK";
  info["rooted"] = "0";
  info["serial"] = "0123456789ABCDEF";
  info["wifi_address"] = "00-00-00-00-00-00";
  return info;
}

// Installs the base64 PKCS#12 text into the client TLS context of the connection's TLS kind.
int InstallCertificate(HV_TAP_CTX* ctx, const std::string& base64, const std::string& password) {
  HVByteBuffer pkcs12(4096, 0);
  hv_base64_decode(pkcs12, base64.c_str(), base64.size());
  // The TLS kind sits in the HV_TAP_FLAG_SSL_KIND_MASK bits, four bits up; without a context, kind
  // 0 is used.
  const int kind = ctx != nullptr ? (ctx->flags & HV_TAP_FLAG_SSL_KIND_MASK) >> 4 : 0;
  HVSSLCtxPtr ssl = hv_ssl_client_ctx(kind);
  // When no client context of that kind exists, this reports HV_PKCS12_NOT_PKCS12. BuildRequest
  // turns any nonzero result into HV_ERR_CERTIFICATE.
  if (ssl == nullptr) return HV_PKCS12_NOT_PKCS12;
  return hv_ssl_ctx_use_pkcs12(ssl.get(), pkcs12.Data(), pkcs12.Length(), password.c_str());
}

}  // namespace

int HVVPNMsgSACAuth::BuildRequest(bool is_main, const HVJSON& request, HVJSONObject& body) {
  void* const tap = static_cast<void*>(context);
  body["UserType"] = 2;
  body["AuthID"] = hv_json_get_int(request, "auth_id", 0);
  body["SubAuthID"] = hv_json_get_int(request, "auth_sub_id", 0);

  const int type = hv_json_get_int(request, "auth_sub_type", 0);
  const std::string username = hv_json_get_str(request, "username");
  const std::string password = hv_json_get_str(request, "password");
  const std::string code = hv_json_get_str(request, "verify_code");
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][%p] Building the request[SAC-Auth]: authType=%d, username=%.8s...", tap, type,
             username.c_str());

  if (type == 5 || type == 13) {
    // A nonzero hv_ssl_smx switches the context's TLS kind to SMX and keeps the other flag bits.
    // Because this happens before the install, InstallCertificate picks the SMX client context.
    if (context != nullptr && hv_json_get_int(request, "hv_ssl_smx", 0) != 0) {
      context->flags = static_cast<uint16_t>((context->flags & ~HV_TAP_FLAG_SSL_KIND_MASK) |
                                             (HV_TAP_SSL_KIND_SMX << 4));
    }
    // A username of 128 characters or fewer installs nothing, but the two-way flag below is still
    // set.
    if (username.size() > kCertNameMin) {
      const int result = InstallCertificate(context, username, password);
      if (result != 0) {
        HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
                   "[msg][%p] HVSSLContext::SetPfxCertBufferPass to SSLCTX failed: errcode=%d", tap,
                   result);
        return static_cast<int>(HV_ERR_CERTIFICATE);
      }
    }
    if (context != nullptr) context->flags |= HV_TAP_FLAG_TWOWAY;
    // The certificate path does not send the main credentials. It sends the sub-authentication
    // user name and password instead.
    body["UserName"] = hv_json_get_str(request, "auth_sub_uname");
    body["Password"] = hv_json_get_str(request, "password_sub");
  } else if (type == 9 || type == 14) {
    // For types 9 and 14, the verification code is sent as the password.
    body["UserName"] = username;
    body["Password"] = code;
  } else if (type == 19) {
    // Type 19 sends a certificate and its signature and no UserName or Password. Type 26 below
    // does the same from extra_-prefixed keys and adds the signed plaintext.
    const std::string cert = hv_json_get_str(request, "auth_cert_base64");
    const std::string sign = hv_json_get_str(request, "auth_cert_sign");
    body["auth_cert_base64"] = cert;
    body["auth_cert_sign"] = sign;
    body["auth_cert_type"] = hv_json_get_str(request, "auth_cert_type");
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[msg][%p] Building the request[SAC-Auth]: cert=%.16s..., sign=%.16s...", tap,
               cert.c_str(), sign.c_str());
  } else if (type == 26) {
    const std::string cert = hv_json_get_str(request, "extra_auth_cert_base64");
    const std::string sign = hv_json_get_str(request, "extra_auth_cert_sign");
    const std::string cert_type = hv_json_get_str(request, "extra_auth_cert_type");
    const std::string original = hv_json_get_str(request, "extra_auth_cert_original");
    body["auth_cert_base64"] = cert;
    body["auth_cert_sign"] = sign;
    body["auth_cert_type"] = cert_type;
    body["auth_plaintext"] = original;
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[msg][%p] Building the request[SAC-Auth-%d]: type=%s , cert=%.16s..., "
               "sign=%.16s... ,original = %.16s...",
               tap, 26, cert_type.c_str(), cert.c_str(), sign.c_str(), original.c_str());
  } else {
    body["UserName"] = username;
    // For all other types, a set qrcode_flag makes the QR token the password. Otherwise a
    // non-empty verification code wins over the password; for example, password "p" with
    // verify_code "123" sends "123".
    const int need_qr = hv_json_get_int(request, "qrcode_flag", 0);
    body["NeedQr"] = need_qr;
    if (need_qr != 0) {
      body["Password"] = hv_json_get_str(request, "qrcode_token");
    } else {
      body["Password"] = !code.empty() ? code : password;
    }
  }

  body["SubAuthType"] = type;
  std::string host = hv_json_get_str(request, "hostname");
  if (host.empty()) host = hv_json_get_str(request, "vpn_host");
  body["HostName"] = host;
  body["port"] = hv_json_get_int(request, "vpn_port", 443);
  body["emark"] = hv_json_get_str(request, "emark");
  body["CertPath"] = "";
  body["ClientIP"] = hv_json_get_str(request, "client_ip");
  body["ClientInf"] = "";
  body["AccessType"] = 1;
  body["AccessMethod"] = 22;
  body["ClientDesc"] = "macOS";
  body["app_oem"] = hv_json_get_str(request, "app_oem");
  const std::string pkgname = hv_json_get_str(request, "app_pkgname");
  body["app_pkgname"] = pkgname;
  // app_identify defaults to the package name when the request lacks it.
  body["app_identify"] = hv_json_get_str(request, "app_identify", pkgname);
  body["app_version"] = hv_json_get_str(request, "app_version");
  const int renew = hv_json_get_int(request, "renew", 0);
  body["Renew"] = renew;
  body["proto_version"] = "2";
  std::string ticket;
  // The ticket is read from body, so only a string ticket the caller placed there before this call
  // is found; the log shows just a prefix of it.
  if (auto it = body.find("ticket"); it != body.end() && it->second.is_string()) {
    ticket = it->second.get_ref<const std::string&>();
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][%p] Building the request[SAC-Auth]: renew=%d, ticket=%s", tap, renew,
             hv_log_secret_prefix(ticket).c_str());

  // Only the main body carries DeviceInfo. It is the request's object when present, else the fixed
  // description.
  if (is_main) {
    const HVJSON* device = hv_vpn_find_object(request, "device_info");
    if (device != nullptr) {
      body["DeviceInfo"] = *device;
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] Building the request[SAC-Auth]: devid=%s",
                 tap, hv_json_get_str(*device, "devid").c_str());
    } else {
      body["DeviceInfo"] = FixedDeviceInfo(request);
    }
  }

  if (request.is_object()) {
    for (const auto& [key, value] : request.get_ref<const HVJSONObject&>()) {
      // extra_ keys are copied unchanged. plus_ keys lose their prefix and can overwrite anything
      // set above; for example, plus_AccessType:3 replaces AccessType 1.
      if (key.compare(0, 6, "extra_") == 0) {
        body[key] = value;
      } else if (key.compare(0, 5, "plus_") == 0) {
        body[key.substr(5)] = value;
      }
    }
  }

  // The exact body goes back to the application as "login_json" with the reply.
  const std::string text = hv_json_dump(HVJSON(body));
  // ParseResponse later base64-encodes this stored dump into login_json.
  if (context != nullptr) hv_tap_ctx_set_text(context, text.size(), text.data());
  return 0;
}

void HVVPNMsgSACAuth::ParseResponse(const HVJSON& reply, HVJSONObject& data) {
  // Every conversion shares the scratch buffer, and each result is copied into data before the
  // next one.
  data["uid"] = hv_itoa(hv_json_get_int(reply, "UserID", 0), scratch, 10);
  data["eid"] = hv_itoa(hv_json_get_int(reply, "eid", 0), scratch, 10);
  data["username"] = hv_json_get_str(reply, "ThisUserName");
  const std::string ticket = hv_json_get_str(reply, "Ticket");
  data["ticket"] = ticket;
  data["pass_resetable"] = hv_itoa(hv_json_get_int(reply, "EnableChangePwd", 0), scratch, 10);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] Parsing the response[SAC-Auth]: ticket=%s",
             static_cast<void*>(context), hv_log_secret_prefix(ticket).c_str());
  data["pass_error_lefts"] = hv_itoa(hv_json_get_int(reply, "errorleft_times", 0), scratch, 10);

  HVJSONObject next;
  // A nonzero AuthNextFlag reads the whole reply as a server record for the next step. Otherwise
  // next_auth holds only zero ids.
  if (hv_json_get_int(reply, "AuthNextFlag", 0) != 0) {
    HVVPNModule::ParseAuthServer(reply, next, context);
  } else {
    next["auth_id"] = "0";
    next["auth_sub_id"] = "0";
  }
  data["next_auth"] = std::move(next);

  HVJSONObject extra;
  // extra starts from the reply's extra object. Top-level extra_ keys then overwrite same-named
  // entries, and access_token is always set, to "" when missing.
  if (const HVJSON* given = hv_vpn_find_object(reply, "extra")) {
    extra = given->get_ref<const HVJSONObject&>();
  }
  if (reply.is_object()) {
    for (const auto& [key, value] : reply.get_ref<const HVJSONObject&>()) {
      if (key.compare(0, 6, "extra_") == 0) extra[key] = value;
    }
  }
  extra["access_token"] = hv_json_get_str(reply, "access_token");
  data["extra"] = std::move(extra);

  std::string login;
  // With no context or no stored body, login_json is an empty string.
  if (context != nullptr && context->text != nullptr && context->text_len > 0) {
    HVByteBuffer encoded;
    hv_base64_encode(encoded, context->text, static_cast<size_t>(context->text_len));
    login.assign(reinterpret_cast<const char*>(encoded.Data()), encoded.Length());
  }
  data["login_json"] = login;
  data["error_message"] = hv_json_get_str(reply, "errorMsg");
}

void HVVPNModule::ParseAuthServer(const HVJSON& record, HVJSONObject& out, HV_TAP_CTX* ctx) {
  // The record may be a whole "sac_auth" reply, with the ticket, the access token and a carried
  // password: only the members that describe the server are shown.
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] Parsing auth-server: %s",
             static_cast<void*>(ctx),
             hv_json_log_text(record, {"AuthID", "AuthName", "SubAuthID", "SubAuthName",
                                       "SubAuthType", "SubUserName", "gateway_version", "QrFlag",
                                       "PushFlag", "IamFlag", "AuthTransFlag", "one_step_type",
                                       "SMSAuthFlag", "SMSSend", "SMSPhoneInput", "AuthNextFlag"})
                 .c_str());

  char buffer[72];
  // Each conversion is copied into a std::string at once, so the shared buffer is safe to reuse.
  auto number = [&buffer](int value) { return std::string(hv_itoa(value, buffer, 10)); };
  out["vpn_version"] = hv_json_get_str(record, "gateway_version");
  out["auth_id"] = number(hv_json_get_int(record, "AuthID", 0));
  out["auth_name"] = hv_json_get_str(record, "AuthName");
  out["auth_sub_id"] = number(hv_json_get_int(record, "SubAuthID", 0));
  out["auth_sub_name"] = hv_json_get_str(record, "SubAuthName");
  out["auth_sub_type"] = number(hv_json_get_int(record, "SubAuthType", 0));
  out["auth_sub_uname"] = hv_json_get_str(record, "SubUserName");
  const int qr = hv_json_get_int(record, "QrFlag", 0);
  out["auth_qrcode_flag"] = number(qr);
  // PushFlag is used only when QrFlag is at least 1; otherwise "0" is sent.
  out["auth_qrcode_push"] = qr >= 1 ? number(hv_json_get_int(record, "PushFlag", 0)) : "0";
  out["auth_token_flag"] = number(hv_json_get_int(record, "IamFlag", 0));
  const int carry = hv_json_get_int(record, "AuthTransFlag", 0);
  out["auth_carry"] = number(carry);
  // Any nonzero carry passes the user name, but only carry 2 also passes the password; a carry of
  // 3, for example, passes the name alone.
  out["auth_carry_uname"] = carry != 0 ? hv_json_get_str(record, "TransUserName") : "";
  out["auth_carry_passw"] = carry == 2 ? hv_json_get_str(record, "TransPassword") : "";
  out["auth_next_sub_type"] = number(hv_json_get_int(record, "one_step_type", 0));
  const int sms = hv_json_get_int(record, "SMSAuthFlag", 0);
  int option = 0;
  // SMSAuthFlag 4 gives option 1. Any other nonzero flag gives 2 when SMSSend is explicitly 0, and
  // 1 otherwise, including when SMSSend is missing. A flag of 0 gives 0 and an empty target.
  if (sms == 4) {
    option = 1;
  } else if (sms != 0) {
    option = hv_json_get_int(record, "SMSSend", 1) == 0 ? 2 : 1;
  }
  out["verify_code_option"] = number(option);
  out["verify_code_target"] = option != 0 ? hv_json_get_str(record, "SMSPhone") : "";
  // The target is addible unless SMSPhoneInput is exactly 1, so a missing value yields "1".
  out["verify_code_target_addible"] = hv_json_get_int(record, "SMSPhoneInput", 0) != 1 ? "1" : "0";
}

void HVVPNModule::ParseLoadLines(const HVJSON& reply, HVJSONArray& out) {
  const HVJSON* lines = hv_vpn_find_array(reply, "ha_line");
  // Without an ha_line array, out is left unchanged.
  if (lines == nullptr) return;
  char buffer[72];
  for (const HVJSON& line : *lines) {
    HVJSONObject entry;
    entry["host"] = hv_json_get_str(line, "ip");
    entry["port"] = hv_itoa(hv_json_get_int(line, "port", 0), buffer, 10);
    entry["load"] = hv_itoa(hv_json_get_int(line, "load", 0), buffer, 10);
    out.emplace_back(std::move(entry));
  }
}

std::string HVVPNModule::GetActivedHwaddr(HV_TAP_CTX* ctx) {
  std::string address;
  if (ctx != nullptr && ctx->vpn_bev != nullptr) {
    const evutil_socket_t fd = bufferevent_getfd(ctx->vpn_bev);
    // A descriptor of 0 or below is not queried, and the address stays "".
    if (fd > 0) address = HVSystem::GetSocketMac(fd);
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s tap[%p] %s",
             hv_pretty_func_name(__PRETTY_FUNCTION__), static_cast<void*>(ctx), address.c_str());
  // An all-zero hardware address is reported as "".
  return address == "00-00-00-00-00-00" ? std::string() : address;
}
