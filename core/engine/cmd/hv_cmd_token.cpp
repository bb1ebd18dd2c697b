// The hardware-token and certificate-file commands: the national-cipher mode, signing with the
// token, reading the token's certificate and identity, splitting a PKCS#12 file into PEM texts.
// A PIN is never echoed and never logged.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/cmd/hv_cmd_text.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string_list.h"
#include "core/security/hv_smart_key.h"
#include "core/security/hv_ssl_context.h"
#include "core/security/hv_x509.h"

namespace {

// The token, or null with the code of the failure. A search that found no library at all
// leaves no code: that is reported as a driver that did not load, never as success.
HVSmartKey* OpenToken(const HVJSON& json, const char* oem, int* code) {
  // The PIN, application and container come from the request and are handed to the token lookup as
  // C strings.
  const std::string pin = hv_json_get_str(json, "pin");
  const std::string app = hv_json_get_str(json, "app");
  const std::string container = hv_json_get_str(json, "container");
  // LastError is read right after Instance, so the code belongs to this attempt.
  HVSmartKey* token = HVSmartKey::Instance(pin.c_str(), app.c_str(), container.c_str(), oem);
  *code = HVSmartKey::LastError();
  if (token == nullptr && *code == 0) *code = HV_SMART_KEY_ERR_LOAD;
  return token;
}

// Only the message text goes into the reply; the numeric code is left in the caller's result.
void PutTokenError(HVJSONObject& reply, int code) {
  reply["_errmsg"] = hv_smart_key_error_message(code);
}

}  // namespace

void HVCmdParser::SystemSetSslSmx(const HVJSON& json, HVJSONObject& reply) {
  const std::string mode = hv_json_get_str(json, "sm4_mode");
  // Set first so the two mode switches below answer success without touching the token.
  result = 0;
  // strcasecmp lets "CBC" and "cbc" both match; any other value, the empty one included, falls
  // through to a full reset.
  if (strcasecmp(mode.c_str(), "cbc") == 0) {
    hv_ssl_set_sm4_ecb(false);
    return;
  }
  if (strcasecmp(mode.c_str(), "ecb") == 0) {
    hv_ssl_set_sm4_ecb(true);
    return;
  }
  const std::string cipher = hv_json_get_str(json, "cipher");
  const std::string container = hv_json_get_str(json, "container");
  const std::string app = hv_json_get_str(json, "app");
  const std::string pin = hv_json_get_str(json, "pin");
  // Only a negative result adds an error message; any other value is passed on as the result
  // alone.
  result = hv_ssl_smx_reset(cipher.c_str(), container.c_str(), app.c_str(), pin.c_str());
  if (result < 0) PutTokenError(reply, result);
}

void HVCmdParser::SystemSslSignCert(const HVJSON& json, HVJSONObject& reply) {
  const std::string pem = hv_json_get_str(json, "pem");
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[control][skf] Will Sign certificate input params: pem=%.16s...", pem.c_str());
  int code = 0;
  HVSmartKey* token = OpenToken(json, nullptr, &code);
  // The result is overwritten by each later token call, so the final value is that of the last
  // step reached.
  result = code;
  if (token == nullptr) {
    // The input is echoed even when no token opens.
    reply["pem"] = pem;
    PutTokenError(reply, result);
    return;
  }
  HVByteBuffer data;
  // A given text is Base64-decoded and those bytes are signed; without one, the token's own
  // certificate is signed and its Base64 goes back as "pem".
  if (!pem.empty()) {
    hv_base64_decode(data, pem.c_str(), pem.size());
    reply["pem"] = pem;
  } else {
    result = token->GetCertificate(data);
    if (result != 0) {
      PutTokenError(reply, result);
      return;
    }
    reply["pem"] = hv_cmd_base64(data.Data(), data.Length());
  }
  HVByteBuffer signature;
  result = token->Sign(signature, data.Data(), data.Length());
  if (result != 0) {
    PutTokenError(reply, result);
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[control][skf] Sign certificate failed: pem=%.16s..., error=[%d]%s", pem.c_str(),
               result, hv_smart_key_error_message(result));
    return;
  }
  // The signature buffer goes into the reply as its C text.
  reply["signature"] = signature.CStr();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[control][skf] Sign certificate succeeded: pem=%.16s..., sign=%.16s...", pem.c_str(),
             signature.CStr());
}

// The reply always holds a "pem_base64" array and result 0: input that is empty or decodes to
// nothing gives an empty array.
void HVCmdParser::SystemSslExtractPfx(const HVJSON& json, HVJSONObject& reply) {
  const std::string pfx = hv_json_get_str(json, "pfx_base64");
  const std::string password = hv_json_get_str(json, "password");
  HVByteBuffer bytes;
  hv_base64_decode(bytes, pfx.c_str(), pfx.size());
  HVStringList pems;
  // Each PEM is then Base64-encoded up to its first NUL, since strlen measures it.
  if (bytes.Length() > 0) hv_pkcs12_to_pem(pems, bytes.Data(), bytes.Length(), password.c_str());
  HVJSONArray list;
  for (uint64_t i = 0; i < pems.Count(); ++i)
    list.push_back(hv_cmd_base64(pems[i], strlen(pems[i])));
  reply["pem_base64"] = std::move(list);
  result = 0;
}

void HVCmdParser::SystemSslReadKey(const HVJSON& json, HVJSONObject& reply) {
  const std::string pin = hv_json_get_str(json, "pin");
  const std::string oem = hv_json_get_str(json, "oem");
  int code = 0;
  HVSmartKey* token = OpenToken(json, oem.c_str(), &code);
  result = code;
  if (token == nullptr) {
    PutTokenError(reply, result);
    return;
  }
  // The request's PIN must equal the one the token holds; otherwise the call ends with
  // HV_SMART_KEY_ERR_PIN before any certificate is read.
  if (pin != token->Pin()) {
    result = HV_SMART_KEY_ERR_PIN;
    PutTokenError(reply, result);
    return;
  }
  HVByteBuffer cert;
  result = token->GetCertificate(cert);
  // A failure here is reported, but the reply is still filled: "pem" gets the Base64 of whatever
  // the buffer holds, and the steps below still run.
  if (result != 0) PutTokenError(reply, result);
  reply["pem"] = hv_cmd_base64(cert.Data(), cert.Length());
  HVByteBuffer signature;
  // The signature is optional: a failed signing leaves the result untouched and only omits
  // "signature".
  if (token->Sign(signature, cert.Data(), cert.Length()) == 0) {
    reply["signature"] = signature.CStr();
  }
  HV_X509_INFO info{};
  // Certificate details appear only for a non-empty buffer that hv_x509_get_info reads with a
  // return of 1.
  if (cert.Length() > 0 && hv_x509_get_info(&info, cert.CStr(), cert.Length()) == 1) {
    reply["version"] = std::to_string(info.version);
    reply["not_before"] = hv_cmd_u64(static_cast<uint64_t>(info.not_before));
    reply["not_after"] = hv_cmd_u64(static_cast<uint64_t>(info.not_after));
    reply["sn"] = info.serial;
    reply["subject_name"] = info.subject;
    reply["issuer_name"] = info.issuer;
  }
  // The PIN stays with the token: the reply names the token, never its secret.
  reply["key_device"] = token->DeviceName();
  reply["key_application"] = token->AppName();
  reply["key_container"] = token->ContainerName();
  reply["key_serial"] = token->SerialNumber();
}
