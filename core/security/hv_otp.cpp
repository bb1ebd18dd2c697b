#include "core/security/hv_otp.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string_list.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_crypto_algo.h"
#include "core/security/hv_sm3.h"

namespace {

// Indexed by digit count, so only 1..8 digits are usable.
const uint32_t kPowersOfTen[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

void MovingFactor(uint64_t value, uint8_t out[8]) {
  // Big-endian: value 1 becomes seven zero bytes followed by 0x01.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// RFC 4226 dynamic truncation. mac points at a zeroed buffer of at least 20 bytes, so that a
// digest shorter than offset + 4 (MD5) reads zeros and never past the buffer.
uint32_t Truncate(const uint8_t* mac, int mac_len) {
  // The low nibble of the last byte picks a 4-byte window; masking the top bit keeps the result
  // below 2^31.
  const int offset = mac[mac_len - 1] & 0x0F;
  return (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
         (static_cast<uint32_t>(mac[offset + 1]) << 16) |
         (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
}

// The in-house HMAC-SM3 copies the key, so never hand it a null pointer.
void Sm3Hmac(const void* key, size_t key_len, const uint8_t factor[8], uint8_t* mac) {
  static const uint8_t kNoKey = 0;
  const uint8_t* k = key != nullptr ? static_cast<const uint8_t*>(key) : &kNoKey;
  hv_sm3_hmac(k, key != nullptr ? static_cast<int>(key_len) : 0, factor, 8, mac);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string UrlDecode(const std::string& text) {
  HVByteBuffer buf;
  return hv_url_decode(buf, text.c_str());
}

// The value's leading decimal number (as atoi reads it, without its overflow).
int32_t LeadingNumber(const std::string& text) {
  return static_cast<int32_t>(strtoll(text.c_str(), nullptr, 10));
}

bool IsKnownAlgorithm(const std::string& name) {
  return name == "SHA1" || name == "SHA256" || name == "SHA512" || name == "MD5" || name == "SM3";
}

struct OtpParams {
  std::string issuer;
  std::string account;
  std::string secret;
  std::string algorithm = "SHA1";
  int digits = 6;
  int32_t counter = 0;
};

// Reads the '&'-separated parameters into params and writes each, with its adjusted value,
// into result under its lower-case name.
void ReadParameters(const std::string& text, OtpParams& params, HVJSONObject& result) {
  HVStringList pieces(text.c_str(), "&");
  for (uint64_t i = 0; i < pieces.Count(); ++i) {
    const std::string piece = pieces[i];
    const size_t eq = piece.find('=');
    // A piece without '=' is a name with an empty value.
    const std::string name = Lower(UrlDecode(piece.substr(0, eq)));
    std::string value = eq == std::string::npos ? "" : UrlDecode(piece.substr(eq + 1));
    if (name == "secret") {
      params.secret = value;
    } else if (name == "algorithm") {
      value = Upper(value);
      // An unknown name falls back to SHA1, and result then records SHA1 too.
      if (!IsKnownAlgorithm(value)) value = "SHA1";
      params.algorithm = value;
    } else if (name == "digits") {
      const int32_t digits = LeadingNumber(value);
      // Any value other than 6 or 8 becomes 8: "7" gives 8, and so does "abc", which reads as 0.
      params.digits = (digits == 6 || digits == 8) ? digits : 8;
      value = std::to_string(params.digits);
    } else if (name == "counter") {
      params.counter = LeadingNumber(value);
      value = std::to_string(params.counter);
    } else if (name == "period") {
      value = "30";  // the period is always 30 seconds
    } else if (name == "issuer") {
      params.issuer = value;
    } else if (name == "accountname") {
      params.account = value;
    }
    // Every name, known or not, lands in result; a repeated parameter overwrites the earlier one.
    result[name] = value;
  }
}

bool Fail(HVJSONObject& result, const char* message) {
  result["_errcode"] = -1;
  result["_errmsg"] = message;
  return false;
}

}  // namespace

int32_t hv_otp_generate(const void* key, size_t key_len, uint64_t time_or_counter, uint64_t step,
                        int digits, const char* digest) {
  // The power table has entries for 1..8 digits only (0 digits would always give 0).
  if (digits < 1 || digits > 8 || step == 0 || digest == nullptr) return -1;
  // A zero argument stands for the current Unix time in seconds.
  if (time_or_counter == 0) time_or_counter = HVSystem::NowMills() / 1000;
  uint8_t factor[8];
  // Example: time 59 with step 30 gives counter 1.
  MovingFactor(time_or_counter / step, factor);

  uint8_t mac[128] = {};
  int32_t mac_len;
  if (strcasecmp(digest, "sm3") == 0) {
    if (key_len > INT32_MAX) return -1;
    Sm3Hmac(key, key_len, factor, mac);
    mac_len = 32;
  } else {
    // fit is set here, so the key is cut or zero-padded to the digest length; the 128-byte zeroed
    // buffer also covers MD5's truncation reads.
    mac_len = hv_hmac_ex(key, key_len, factor, sizeof(factor), mac, sizeof(mac), digest, true);
    if (mac_len <= 0) return -1;
  }
  return static_cast<int32_t>(Truncate(mac, mac_len) % kPowersOfTen[digits]);
}

bool hv_otpauth_generate(HVJSONObject& result, const char* uri, uint64_t time) {
  static const char kScheme[] = "otpauth://";
  const size_t kSchemeLen = sizeof(kScheme) - 1;
  if (uri == nullptr || uri[0] == '\0') return Fail(result, "error uri format: uri is empty");
  const std::string text = uri;
  const std::string lower = Lower(text);
  if (text.compare(0, kSchemeLen, kScheme) != 0) {
    return Fail(result, "error uri format: scheme is not 'otpauth://'");
  }
  // Searching from one past the scheme guarantees a type of at least one character.
  const size_t slash = lower.find('/', kSchemeLen + 1);
  if (slash == std::string::npos) return Fail(result, "error uri format: no type");
  const std::string type = lower.substr(kSchemeLen, slash - kSchemeLen);
  if (type != "totp" && type != "hotp") {
    return Fail(result, ("error uri format: type" + type).c_str());
  }

  std::string label;
  std::string parameters;
  const size_t question = text.find('?', slash + 1);
  if (question != std::string::npos) {
    label = UrlDecode(text.substr(slash + 1, question - slash - 1));
    parameters = text.substr(question + 1);
  } else {
    // Without '?' the label stays empty and everything after the type slash is read as parameters.
    parameters = text.substr(slash + 1);
  }

  OtpParams params;
  const size_t colon = label.find(':');
  if (colon != std::string::npos) {
    params.issuer = label.substr(0, colon);
    params.account = label.substr(colon + 1);
  } else {
    params.account = label;
  }
  result["type"] = type;
  result["issuer"] = params.issuer;
  result["accountname"] = params.account;

  ReadParameters(parameters, params, result);
  // An empty label is rebuilt from the issuer and account the parameters may have set.
  if (label.empty()) label = params.issuer + ":" + params.account;
  result["label"] = label;
  result["algorithm"] = params.algorithm;

  if (params.secret.empty()) return Fail(result, "error uri format: empty secret");
  HVByteBuffer key;
  // The decoder keeps nothing of a secret with a character outside its alphabet; a code from
  // the empty key it leaves would look valid and be wrong, so such a secret fails.
  if (hv_base32_decode(key, params.secret.c_str(), 0) < 0) return Fail(result, "");

  uint64_t factor_value;
  if (type == "totp") {
    if (time == 0) time = HVSystem::NowMills() / 1000;
    // Example: time 95 gives factor 3 and totp_seconds_left 25.
    factor_value = time / 30;
    result["totp_seconds"] = std::to_string(time);
    result["totp_seconds_left"] = std::to_string(30 - time % 30);
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[otp]OTPAuth totp seconds=%llu",
               static_cast<unsigned long long>(time));
  } else {
    // Sign extension maps a negative counter to a large factor: -1 becomes 0xFFFFFFFFFFFFFFFF.
    factor_value = static_cast<uint64_t>(static_cast<int64_t>(params.counter));
    result["hotp_counter"] = std::to_string(factor_value);
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[otp]OTPAuth hotp counter=%llu",
               static_cast<unsigned long long>(factor_value));
  }

  uint8_t factor[8];
  MovingFactor(factor_value, factor);
  uint8_t mac[256] = {};
  int32_t mac_len;
  if (params.algorithm == "SM3") {
    if (key.Length() > INT32_MAX) return Fail(result, "");
    Sm3Hmac(key.Data(), key.Length(), factor, mac);
    mac_len = 32;
  } else {
    // Unlike hv_otp_generate, the key is used at its decoded length without fitting.
    mac_len = hv_hmac_ex(key.Data(), key.Length(), factor, sizeof(factor), mac, sizeof(mac),
                         params.algorithm.c_str(), false);
    if (mac_len <= 0) return Fail(result, "");
  }
  const uint32_t code = Truncate(mac, mac_len) % kPowersOfTen[params.digits];
  char password[16];
  // Zero-padded to the digit count: code 1234 with 6 digits gives "001234".
  snprintf(password, sizeof(password), "%0*u", params.digits, code);
  result["password"] = password;
  return true;
}
