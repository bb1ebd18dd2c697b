#include "core/security/hv_sm4.h"

#include <bit>
#include <cstring>

#include "core/runtime/hv_endian.h"

namespace {

constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

constexpr uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// The round transform L(tau(x)) split by input byte: the S-box and the linear map fused into four
// tables (each a rotation of the first), so one round is four lookups and three XORs.
struct SM4Tables {
  uint32_t t[4][256];
  constexpr SM4Tables() : t() {
    for (int b = 0; b < 256; ++b) {
      uint32_t s = uint32_t{kSbox[b]} << 24;
      uint32_t l = s ^ std::rotl(s, 2) ^ std::rotl(s, 10) ^ std::rotl(s, 18) ^ std::rotl(s, 24);
      t[0][b] = l;
      t[1][b] = std::rotr(l, 8);
      t[2][b] = std::rotr(l, 16);
      t[3][b] = std::rotr(l, 24);
    }
  }
};
constexpr SM4Tables kRoundTables;

inline uint32_t RoundT(uint32_t x) {
  return kRoundTables.t[0][x >> 24] ^ kRoundTables.t[1][(x >> 16) & 0xFF] ^
         kRoundTables.t[2][(x >> 8) & 0xFF] ^ kRoundTables.t[3][x & 0xFF];
}

// Key expansion transform: the S-box, then L' with rotations 13 and 23.
inline uint32_t KeyT(uint32_t x) {
  uint32_t s = (uint32_t{kSbox[x >> 24]} << 24) | (uint32_t{kSbox[(x >> 16) & 0xFF]} << 16) |
               (uint32_t{kSbox[(x >> 8) & 0xFF]} << 8) | kSbox[x & 0xFF];
  return s ^ std::rotl(s, 13) ^ std::rotl(s, 23);
}

// step +1 takes the keys in stored order, -1 backwards (decryption with encryption-order keys).
template <int kStep>
inline void Crypt(const uint32_t sk[32], const uint8_t in[16], uint8_t out[16]) {
  uint32_t x0 = hv_be32_get(in), x1 = hv_be32_get(in + 4), x2 = hv_be32_get(in + 8),
           x3 = hv_be32_get(in + 12);
  constexpr int kFirst = kStep > 0 ? 0 : 31;
  for (int i = 0; i < 32; i += 4) {
    x0 ^= RoundT(x1 ^ x2 ^ x3 ^ sk[kFirst + kStep * i]);
    x1 ^= RoundT(x2 ^ x3 ^ x0 ^ sk[kFirst + kStep * (i + 1)]);
    x2 ^= RoundT(x3 ^ x0 ^ x1 ^ sk[kFirst + kStep * (i + 2)]);
    x3 ^= RoundT(x0 ^ x1 ^ x2 ^ sk[kFirst + kStep * (i + 3)]);
  }
  hv_be32_put(out, x3);
  hv_be32_put(out + 4, x2);
  hv_be32_put(out + 8, x1);
  hv_be32_put(out + 12, x0);
}

inline void Xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

void EncryptBlocks(const HV_SM4_CTX* ctx, int mode, const uint8_t* in, size_t blocks,
                   uint8_t* out) {
  if (mode == HV_SM4_ECB) {
    for (size_t i = 0; i < blocks; ++i) Crypt<1>(ctx->sk, in + 16 * i, out + 16 * i);
  } else if (mode == HV_SM4_CBC) {
    uint8_t chain[16];
    memcpy(chain, ctx->iv, 16);
    for (size_t i = 0; i < blocks; ++i) {
      uint8_t tmp[16];
      Xor16(tmp, in + 16 * i, chain);
      Crypt<1>(ctx->sk, tmp, out + 16 * i);
      memcpy(chain, out + 16 * i, 16);
    }
  }
}

void DecryptBlocks(const HV_SM4_CTX* ctx, int mode, const uint8_t* in, size_t blocks,
                   uint8_t* out) {
  if (mode == HV_SM4_ECB) {
    for (size_t i = 0; i < blocks; ++i) Crypt<-1>(ctx->sk, in + 16 * i, out + 16 * i);
  } else if (mode == HV_SM4_CBC) {
    uint8_t chain[16];
    memcpy(chain, ctx->iv, 16);
    for (size_t i = 0; i < blocks; ++i) {
      uint8_t cipher[16];
      memcpy(cipher, in + 16 * i, 16);  // input and output may overlap
      Crypt<-1>(ctx->sk, cipher, out + 16 * i);
      Xor16(out + 16 * i, out + 16 * i, chain);
      memcpy(chain, cipher, 16);
    }
  }
}

}  // namespace

void hv_sm4_setkey(HV_SM4_CTX* ctx, const uint8_t key[16], const uint8_t* iv) {
  if (iv != nullptr) {
    memcpy(ctx->iv, iv, 16);
  } else {
    memset(ctx->iv, 0, 16);
  }
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = hv_be32_get(key + 4 * i) ^ kFK[i];
  for (uint32_t i = 0; i < 32; ++i) {
    // CK[i] byte j = (4i + j) * 7 mod 256.
    uint32_t ck = 0;
    for (uint32_t j = 0; j < 4; ++j) ck = (ck << 8) | (((4 * i + j) * 7) & 0xFF);
    uint32_t rk = k[0] ^ KeyT(k[1] ^ k[2] ^ k[3] ^ ck);
    ctx->sk[i] = rk;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = rk;
  }
}

void hv_sm4_block(const uint32_t sk[32], const uint8_t input[16], uint8_t output[16]) {
  Crypt<1>(sk, input, output);
}

void hv_sm4_block_dec(const uint32_t sk[32], const uint8_t input[16], uint8_t output[16]) {
  Crypt<-1>(sk, input, output);
}

void hv_sm4_encrypt(const HV_SM4_CTX* ctx, int mode, const uint8_t* input, size_t length,
                    uint8_t* output) {
  EncryptBlocks(ctx, mode, input, length / 16, output);
}

void hv_sm4_decrypt(const HV_SM4_CTX* ctx, int mode, const uint8_t* input, size_t length,
                    uint8_t* output) {
  DecryptBlocks(ctx, mode, input, length / 16, output);
}

void hv_sm4_encrypt_pad(const HV_SM4_CTX* ctx, int mode, const uint8_t* input, size_t length,
                        uint8_t* output, size_t* outlen) {
  size_t whole = length / 16;
  *outlen = whole * 16 + 16;
  if (output == nullptr || (mode != HV_SM4_ECB && mode != HV_SM4_CBC)) return;
  uint8_t last[16];
  size_t r = length % 16;
  if (r > 0) memcpy(last, input + whole * 16, r);
  memset(last + r, static_cast<int>(16 - r), 16 - r);
  if (mode == HV_SM4_ECB) {
    EncryptBlocks(ctx, mode, input, whole, output);
    Crypt<1>(ctx->sk, last, output + whole * 16);
    return;
  }
  // CBC: the padded block chains on from the last whole block.
  EncryptBlocks(ctx, mode, input, whole, output);
  const uint8_t* prev = whole > 0 ? output + (whole - 1) * 16 : ctx->iv;
  Xor16(last, last, prev);
  Crypt<1>(ctx->sk, last, output + whole * 16);
}

bool hv_sm4_decrypt_pad(const HV_SM4_CTX* ctx, int mode, const uint8_t* input, size_t length,
                        uint8_t* output, size_t* outlen) {
  *outlen = 0;
  if (length == 0 || length % 16 != 0 || (mode != HV_SM4_ECB && mode != HV_SM4_CBC)) {
    return false;
  }
  DecryptBlocks(ctx, mode, input, length / 16, output);
  uint8_t pad = output[length - 1];
  if (pad < 1 || pad > 16) return false;
  uint8_t diff = 0;
  for (size_t i = length - pad; i < length; ++i) diff |= static_cast<uint8_t>(output[i] ^ pad);
  if (diff != 0) return false;
  *outlen = length - pad;
  return true;
}
