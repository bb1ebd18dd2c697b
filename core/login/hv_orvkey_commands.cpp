// The identity application's local commands: one-time codes, RSA encryption of binding data and
// the encrypted backup. They run on the thread of whoever called the command interpreter and
// touch no shared state.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_orvkey_module.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_string.h"
#include "core/security/hv_cipher.h"
#include "core/security/hv_crypto_algo.h"
#include "core/security/hv_otp.h"
#include "core/security/hv_rsa.h"

namespace {

// Length of a SHA-1 digest. The backup header stores one at offset 4, and DecryptBackup compares
// exactly this many bytes.
constexpr size_t kSha1Len = 20;

// Copies Length() characters out of the buffer instead of relying on a terminator.
std::string Base64(const void* bytes, size_t n) {
  HVByteBuffer out;
  hv_base64_encode(out, bytes, n);
  return std::string(out.CStr(), out.Length());
}

}  // namespace

int32_t HVOrvKeyModule::Execute(HVCmdParser*, const char* name, const HVJSON& params,
                                HVJSONObject& result) {
  // The interpreter argument is ignored; dispatch is shared with ExecuteNamed.
  return ExecuteNamed(name, params, result);
}

int32_t HVOrvKeyModule::ExecuteNamed(const char* name, const HVJSON& params, HVJSONObject& result) {
  // A null or unknown name returns 0 and writes nothing into result.
  if (name == nullptr) return 0;
  // Names are matched exactly and case-sensitively, and each command's own return code is passed
  // back unchanged.
  if (std::strcmp(name, "token_generate_totp") == 0) return GenerateTOTP(params, result);
  if (std::strcmp(name, "orvkey_encrypt_authinfo") == 0) return EncryptAuthInfo(params, result);
  if (std::strcmp(name, "orvkey_encrypt_backup") == 0) return EncryptBackup(params, result);
  // Reads the process-wide clock override shared by every instance; null means the system clock.
  // It is atomic so a test can swap it while another thread reads it.
  if (std::strcmp(name, "orvkey_decrypt_backup") == 0) return DecryptBackup(params, result);
  return 0;
}

int32_t HVOrvKeyModule::GenerateTOTP(const HVJSON& params, HVJSONObject& result) {
  const std::string uri = hv_json_get_str(params, "otp_uri");
  if (uri.rfind("otpauth://", 0) == 0) {
    if (!hv_otpauth_generate(result, uri.c_str(), NowSeconds())) return -1;
    // The library's "password" and "totp_seconds_left" are copied under the client's names
    // "token_totp" and "left", and the originals stay in result too.
    HVJSON password = result["password"];
    HVJSON left = result["totp_seconds_left"];  // null for a counter-based URI
    result["token_totp"] = password;
    result["left"] = left;
    return 0;
  }

  // Without a URI, step defaults to 30 seconds and digits to 6. A step that is not positive, or
  // digits outside 1..8, fails with -1.
  const int step = hv_json_get_int(params, "step", 30);
  const int digits = hv_json_get_int(params, "digits", 6);
  if (step <= 0 || digits < 1 || digits > 8) return -1;
  // offset shifts the clock in seconds and may be negative. A time before the epoch gives -1
  // rather than wrapping in the unsigned cast.
  const int64_t t = static_cast<int64_t>(NowSeconds()) + hv_json_get_int(params, "offset");
  if (t < 0) return -1;
  const std::string key = hv_json_get_str(params, "key");
  const std::string algo = hv_json_get_str(params, "algo", "sha1");
  // The key is passed as raw bytes with its size, so embedded zero bytes are kept.
  int32_t code = hv_otp_generate(key.data(), key.size(), static_cast<uint64_t>(t),
                                 static_cast<uint64_t>(step), digits, algo.c_str());
  if (code < 0) return -1;

  char format[16];
  // This builds a format such as "%06u" for 6 digits, so code 1234 becomes "001234".
  std::snprintf(format, sizeof(format), "%%0%du", digits);
  std::snprintf(scratch_, sizeof(scratch_), format, static_cast<unsigned>(code));
  result["token_totp"] = std::string(scratch_);
  char left[24];
  // This gives the seconds left in the current window: with step 30 and t 1000, t % step is 10 and
  // left is "20". Because t is not negative here, left lies in 1..step.
  std::snprintf(left, sizeof(left), "%lld", static_cast<long long>(step - t % step));
  result["left"] = std::string(left);
  return 0;
}

int32_t HVOrvKeyModule::EncryptAuthInfo(const HVJSON& params, HVJSONObject& result) {
  std::string pem = hv_json_get_str(params, "pubkey");
  // Literal backslash-n pairs in the PEM become real newlines before the key is parsed.
  hv_string_replace("\\n", "\n", pem, false);
  const std::string data = hv_json_get_str(params, "bind_data");
  // A first call with null input and output only asks for the ciphertext size. A size of zero or
  // less returns 1.
  int32_t size =
      hv_rsa_public_encrypt(pem.c_str(), nullptr, static_cast<int64_t>(data.size()), nullptr);
  if (size <= 0) return 1;
  std::vector<uint8_t> out(static_cast<size_t>(size) + 1, 0);
  int32_t written = hv_rsa_public_encrypt(pem.c_str(), data.data(),
                                          static_cast<int64_t>(data.size()), out.data());
  // The second call writes the ciphertext. A written length above the first call's size is
  // refused, and only the written bytes are base64-encoded.
  if (written <= 0 || written > size) return 1;
  result["bind_data"] = Base64(out.data(), static_cast<size_t>(written));
  return 0;
}

// The backup's scheme (AES-256-ECB keyed with the password text, SHA-1 of the plain text) is
// what the identity application reads elsewhere; it must stay as it is.
int32_t HVOrvKeyModule::EncryptBackup(const HVJSON& params, HVJSONObject& result) {
  const HVJSON* backup = hv_json_find(params, "backup_data");
  // Only a JSON array is accepted; a missing or non-array value returns 1.
  if (backup == nullptr || !backup->is_array()) return 1;
  const std::string password = hv_json_get_str(params, "password");
  const std::string text = hv_json_dump(*backup);
  if (text.size() > UINT32_MAX) return 1;
  // The length is rounded up to whole 16-byte blocks, so 40 bytes become 48. The padding stays
  // zero because blob is zero-filled.
  const size_t n = (text.size() + 15) / 16 * 16;
  std::vector<uint8_t> blob(HV_ORVKEY_BACKUP_HEADER + n, 0);
  // L is stored big-endian at offset 0 and the SHA-1 of the unpadded text at offsets 4 to 23.
  // Offsets 24 to 31 keep their zero fill.
  hv_be32_put(blob.data(), static_cast<uint32_t>(text.size()));
  if (!hv_sha1(text.data(), text.size(), blob.data() + 4)) return 1;
  std::memcpy(blob.data() + HV_ORVKEY_BACKUP_HEADER, text.data(), text.size());
  uint8_t* blocks = blob.data() + HV_ORVKEY_BACKUP_HEADER;
  // Only the n padded bytes are encrypted in place. The 32-byte header stays in clear, and the
  // whole blob is returned as base64.
  if (!hv_aes_encrypt_blocks(password.c_str(), blocks, blocks, n, 256)) return 1;
  result["backup_data"] = Base64(blob.data(), blob.size());
  return 0;
}

int32_t HVOrvKeyModule::DecryptBackup(const HVJSON& params, HVJSONObject& result) {
  const std::string password = hv_json_get_str(params, "password");
  const std::string text = hv_json_get_str(params, "backup_data");
  HVByteBuffer blob;
  hv_base64_decode(blob, text.c_str(), text.size());
  // The header, and every block that holds the L bytes, must be there before anything is read.
  if (blob.Data() == nullptr || blob.Length() < HV_ORVKEY_BACKUP_HEADER) return 1;
  const uint32_t len = hv_be32_get(blob.Data());
  // L is read from the clear header and must lie in 33..409599.
  if (len < HV_ORVKEY_BACKUP_MIN || len > HV_ORVKEY_BACKUP_MAX) return 1;
  const size_t body = static_cast<size_t>(blob.Length()) - HV_ORVKEY_BACKUP_HEADER;
  // Trailing bytes that do not fill a block are dropped. L rounded up must fit in what remains, so
  // L = 40 needs 48 bytes of body.
  const size_t blocks = body / 16 * 16;
  if ((static_cast<size_t>(len) + 15) / 16 * 16 > blocks) return 1;

  std::vector<uint8_t> plain(blocks, 0);
  if (!hv_aes_decrypt_blocks(password.c_str(), blob.Data() + HV_ORVKEY_BACKUP_HEADER, plain.data(),
                             blocks, 256)) {
    return 1;
  }
  uint8_t digest[kSha1Len];
  // Only the first L bytes are hashed, so the zero padding does not affect the digest. A wrong
  // password gives different plain text, a digest mismatch and 1.
  if (!hv_sha1(plain.data(), len, digest) || std::memcmp(digest, blob.Data() + 4, kSha1Len) != 0) {
    return 1;
  }
  HVJSON parsed;
  std::string error;
  // A parse error or a non-array value still returns 0, with an empty array placed in result.
  hv_json_parse_text(parsed, std::string_view(reinterpret_cast<const char*>(plain.data()), len),
                     error);
  result["backup_data"] = parsed.is_array() ? parsed : HVJSON::array();
  return 0;
}
