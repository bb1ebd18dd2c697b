// Local encryption of files and buffers in their stored formats (ECB, the password text as the
// key): files keep their size and hand back the last partial block as "cipher_tail"; buffers
// are the zero-padded cipher blocks followed by the plain length as a big-endian 32-bit number.

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/cmd/hv_cmd_text.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_string.h"
#include "core/security/hv_cipher.h"
#include "core/security/hv_file_crypt.h"

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kTailDigits = 32;
constexpr const char* kBase64KeyMark = "[base64]";

bool IsHexText(const std::string& text) {
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The key text: "[base64]" and a Base64 text stand for the decoded bytes (read as a text, as
// the stored format has it), anything else for itself.
std::string KeyText(const std::string& password) {
  const size_t mark = strlen(kBase64KeyMark);
  if (password.size() >= mark && password.compare(0, mark, kBase64KeyMark) == 0 &&
      hv_str_is_base64(password.c_str() + mark)) {
    HVByteBuffer key;
    hv_base64_decode(key, password.c_str() + mark, password.size() - mark);
    return std::string(key.CStr());
  }
  return password;
}

// Whole blocks of data, in place, with SM4 ("sm4") or AES-256.
bool CryptBlocks(bool encrypt, bool sm4, const std::string& key, uint8_t* data, size_t length) {
  if (length == 0) return true;
  if (sm4) return hv_sm4_crypt_raw(encrypt, key.c_str(), data, data, length);
  return encrypt ? hv_aes_encrypt_blocks(key.c_str(), data, data, length, 256)
                 : hv_aes_decrypt_blocks(key.c_str(), data, data, length, 256);
}

}  // namespace

void HVCmdParser::VspaceCryptFile(const HVJSON& json, HVJSONObject& reply) {
  const bool encrypt = hv_json_get_int(json, "encrypt") > 0;
  const std::string src = hv_json_get_str(json, "src_file");
  const std::string dst = hv_json_get_str(json, "dst_file");
  const std::string tail_text = hv_json_get_str(json, "cipher_tail");
  const std::string password = hv_json_get_str(json, "password");
  result = 1;
  uint8_t tail[kBlock] = {};
  if (!encrypt && !tail_text.empty()) {
    // The tail is one whole block: any other text would decrypt the file's end wrongly.
    if (tail_text.size() != kTailDigits || !IsHexText(tail_text)) return;
    hv_hex_decode(tail_text.c_str(), tail, kTailDigits);
  }
  if (!hv_aes_crypt_file(encrypt, password.c_str(), src.c_str(), dst.c_str(), tail)) return;
  char hex[kTailDigits + 1];
  hv_hex_encode(tail, hex, kBlock, true);
  reply["cipher_tail"] = hex;
  result = 0;
}

void HVCmdParser::VspaceCryptBuffer(const HVJSON& json, HVJSONObject& reply) {
  result = 0;
  const std::string text = hv_json_get_str(json, "base64");
  if (text.empty()) return;
  const bool encrypt = hv_json_get_int(json, "encrypt") > 0;
  const std::string key = KeyText(hv_json_get_str(json, "password"));
  const std::string algorithm = hv_json_get_str(json, "algorithm");
  HVByteBuffer data;
  hv_base64_decode(data, text.c_str(), text.size());
  const size_t length = data.Length();
  result = 1;
  if (strcasecmp(algorithm.c_str(), "sm4_ecb_optimized") == 0) {
    std::vector<uint8_t> out(length + 17);
    size_t out_length = 0;
    if (!hv_sm4_crypt(encrypt, key.c_str(), data.Data(), length, out.data(), &out_length)) return;
    reply["base64"] = hv_cmd_base64(out.data(), out_length);
    result = 0;
    return;
  }
  const bool sm4 = strcasecmp(algorithm.c_str(), "sm4") == 0;
  // SM4 repeats the key text into a key: an empty one makes none.
  if (sm4 && key.empty()) return;
  if (encrypt) {
    const size_t padded = (length + kBlock - 1) / kBlock * kBlock;
    std::vector<uint8_t> out(padded + 4, 0);
    if (length > 0) std::memcpy(out.data(), data.Data(), length);
    if (!CryptBlocks(true, sm4, key, out.data(), padded)) return;
    hv_be32_put(out.data() + padded, static_cast<uint32_t>(length));
    reply["base64"] = hv_cmd_base64(out.data(), out.size());
    result = 0;
    return;
  }
  if (length % kBlock != 4) return;
  const size_t blocks = length - 4;
  const uint32_t plain = hv_be32_get(data.Data() + blocks);
  // A length beyond the cipher blocks would hand back bytes that were never encrypted.
  if (plain > blocks) return;
  std::vector<uint8_t> out(data.Data(), data.Data() + blocks);
  if (!CryptBlocks(false, sm4, key, out.data(), blocks)) return;
  reply["base64"] = hv_cmd_base64(out.data(), plain);
  result = 0;
}
