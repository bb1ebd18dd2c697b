#include "core/security/hv_sm3.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "core/runtime/hv_endian.h"

namespace {

inline uint32_t P0(uint32_t x) {
  return x ^ std::rotl(x, 9) ^ std::rotl(x, 17);
}
inline uint32_t P1(uint32_t x) {
  return x ^ std::rotl(x, 15) ^ std::rotl(x, 23);
}

// Round constants already rotated by the round number.
struct SM3Constants {
  uint32_t t[64];
  constexpr SM3Constants() : t() {
    for (int j = 0; j < 64; ++j) {
      uint32_t c = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
      int n = j % 32;
      t[j] = n == 0 ? c : ((c << n) | (c >> (32 - n)));
    }
  }
};
constexpr SM3Constants kT;

// Compresses whole 64-byte blocks. The message words live in a rolling window of sixteen
// locals, each replaced by its expansion right after the round that last reads it, and the
// chaining value stays in registers from block to block.
__attribute__((always_inline)) inline void CompressBody(uint32_t state[8], const uint8_t* block,
                                                        size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (; blocks > 0; --blocks, block += 64) {
    uint32_t w[16];
    for (int j = 0; j < 16; ++j) w[j] = hv_be32_get(block + 4 * j);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;

    // Round j with the words' roles shifted by naming instead of moving registers; then the
    // window slot of round j takes word j + 16.
#define HV_SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define HV_SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define HV_SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define HV_SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define HV_SM3_ROUND(j, A, B, C, D, E, F, G, H, FF, GG)                            \
  do {                                                                             \
    const uint32_t wj = w[(j)&15];                                                 \
    const uint32_t a12 = std::rotl(A, 12);                                         \
    const uint32_t ss1 = std::rotl(a12 + E + kT.t[j], 7);                          \
    const uint32_t tt1 = FF(A, B, C) + D + (ss1 ^ a12) + (wj ^ w[((j) + 4) & 15]); \
    const uint32_t tt2 = GG(E, F, G) + H + ss1 + wj;                               \
    B = std::rotl(B, 9);                                                           \
    D = tt1;                                                                       \
    F = std::rotl(F, 19);                                                          \
    H = P0(tt2);                                                                   \
    w[(j)&15] = P1(wj ^ w[((j) + 7) & 15] ^ std::rotl(w[((j) + 13) & 15], 15)) ^   \
                std::rotl(w[((j) + 3) & 15], 7) ^ w[((j) + 10) & 15];              \
  } while (0)
#define HV_SM3_FOUR(j, FF, GG)                         \
  HV_SM3_ROUND(j, a, b, c, d, e, f, g, h, FF, GG);     \
  HV_SM3_ROUND(j + 1, d, a, b, c, h, e, f, g, FF, GG); \
  HV_SM3_ROUND(j + 2, c, d, a, b, g, h, e, f, FF, GG); \
  HV_SM3_ROUND(j + 3, b, c, d, a, f, g, h, e, FF, GG)

    // Fully unrolled: constant indices keep the window and the round constants in registers.
    HV_SM3_FOUR(0, HV_SM3_FF0, HV_SM3_GG0);
    HV_SM3_FOUR(4, HV_SM3_FF0, HV_SM3_GG0);
    HV_SM3_FOUR(8, HV_SM3_FF0, HV_SM3_GG0);
    HV_SM3_FOUR(12, HV_SM3_FF0, HV_SM3_GG0);
    HV_SM3_FOUR(16, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(20, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(24, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(28, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(32, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(36, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(40, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(44, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(48, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(52, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(56, HV_SM3_FF1, HV_SM3_GG1);
    HV_SM3_FOUR(60, HV_SM3_FF1, HV_SM3_GG1);
#undef HV_SM3_FOUR
#undef HV_SM3_ROUND
#undef HV_SM3_GG1
#undef HV_SM3_FF1
#undef HV_SM3_GG0
#undef HV_SM3_FF0

    a ^= a0;
    b ^= b0;
    c ^= c0;
    d ^= d0;
    e ^= e0;
    f ^= f0;
    g ^= g0;
    h ^= h0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
  state[5] = f;
  state[6] = g;
  state[7] = h;
}

using CompressFn = void (*)(uint32_t state[8], const uint8_t* block, size_t blocks);

void CompressPlain(uint32_t state[8], const uint8_t* block, size_t blocks) {
  CompressBody(state, block, blocks);
}

#if defined(__x86_64__) || defined(__i386__)
// The same for processors with BMI2, whose three-operand rotations save a move in almost every
// step. Chosen at the first call rather than by the loader, which runs before sanitizers start.
__attribute__((target("bmi2"))) void CompressBmi2(uint32_t state[8], const uint8_t* block,
                                                  size_t blocks) {
  CompressBody(state, block, blocks);
}
#endif

CompressFn PickCompress() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("bmi2")) return &CompressBmi2;
#endif
  return &CompressPlain;
}

void Compress(uint32_t state[8], const uint8_t* block, size_t blocks) {
  static const CompressFn compress = PickCompress();
  compress(state, block, blocks);
}

}  // namespace

void hv_sm3_starts(HV_SM3_CTX* ctx) {
  ctx->total = 0;
  ctx->total_high = 0;
  static const uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                  0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
  memcpy(ctx->state, kIV, sizeof(kIV));
}

void hv_sm3_update(HV_SM3_CTX* ctx, const uint8_t* input, int length) {
  if (length <= 0) return;
  size_t left = ctx->total & 63;
  size_t fill = 64 - left;
  size_t n = static_cast<size_t>(length);
  ctx->total += static_cast<uint32_t>(n);
  if (ctx->total < static_cast<uint32_t>(n)) ctx->total_high++;

  if (left != 0 && n >= fill) {
    memcpy(ctx->buffer + left, input, fill);
    Compress(ctx->state, ctx->buffer, 1);
    input += fill;
    n -= fill;
    left = 0;
  }
  if (n >= 64) {
    Compress(ctx->state, input, n / 64);
    input += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) memcpy(ctx->buffer + left, input, n);
}

void hv_sm3_finish(HV_SM3_CTX* ctx, uint8_t output[32]) {
  uint32_t high = (ctx->total >> 29) | (ctx->total_high << 3);
  uint32_t low = ctx->total << 3;
  uint8_t msglen[8];
  hv_be32_put(msglen, high);
  hv_be32_put(msglen + 4, low);

  static const uint8_t kPadding[64] = {0x80};
  uint32_t last = ctx->total & 63;
  uint32_t padn = last < 56 ? 56 - last : 120 - last;
  hv_sm3_update(ctx, kPadding, static_cast<int>(padn));
  hv_sm3_update(ctx, msglen, 8);
  for (int i = 0; i < 8; ++i) hv_be32_put(output + 4 * i, ctx->state[i]);
}

void hv_sm3(const uint8_t* input, int length, uint8_t output[32]) {
  HV_SM3_CTX ctx;
  hv_sm3_starts(&ctx);
  hv_sm3_update(&ctx, input, length);
  hv_sm3_finish(&ctx, output);
  memset(&ctx, 0, sizeof(ctx));
}

int hv_sm3_file(const char* path, uint8_t output[32]) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return 1;
  HV_SM3_CTX ctx;
  hv_sm3_starts(&ctx);
  uint8_t buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    hv_sm3_update(&ctx, buf, static_cast<int>(n));
  }
  hv_sm3_finish(&ctx, output);
  memset(&ctx, 0, sizeof(ctx));
  int failed = ferror(f);
  fclose(f);
  return failed ? 2 : 0;
}

void hv_sm3_hmac_starts(HV_SM3_CTX* ctx, const uint8_t* key, int keylen) {
  uint8_t sum[32];
  if (keylen > 64) {
    hv_sm3(key, keylen, sum);
    key = sum;
    keylen = 32;
  }
  if (keylen < 0) keylen = 0;
  memset(ctx->ipad, 0x36, 64);
  memset(ctx->opad, 0x5C, 64);
  for (int i = 0; i < keylen; ++i) {
    ctx->ipad[i] ^= key[i];
    ctx->opad[i] ^= key[i];
  }
  hv_sm3_starts(ctx);
  hv_sm3_update(ctx, ctx->ipad, 64);
  memset(sum, 0, sizeof(sum));
}

void hv_sm3_hmac_update(HV_SM3_CTX* ctx, const uint8_t* input, int length) {
  hv_sm3_update(ctx, input, length);
}

void hv_sm3_hmac_finish(HV_SM3_CTX* ctx, uint8_t output[32]) {
  uint8_t inner[32];
  hv_sm3_finish(ctx, inner);
  hv_sm3_starts(ctx);
  hv_sm3_update(ctx, ctx->opad, 64);
  hv_sm3_update(ctx, inner, 32);
  hv_sm3_finish(ctx, output);
  memset(inner, 0, sizeof(inner));
}

void hv_sm3_hmac(const uint8_t* key, int keylen, const uint8_t* input, int length,
                 uint8_t output[32]) {
  HV_SM3_CTX ctx;
  hv_sm3_hmac_starts(&ctx, key, keylen);
  hv_sm3_hmac_update(&ctx, input, length);
  hv_sm3_hmac_finish(&ctx, output);
  memset(&ctx, 0, sizeof(ctx));
}
