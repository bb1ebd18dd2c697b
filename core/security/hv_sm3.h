#pragma once
// SM3 hash (GM/T 0004-2012: 32-byte digest, 64-byte blocks) and HMAC-SM3 (RFC 2104 with SM3).
// No allocation, no locks, no logging; a context lives on the caller's stack.

#include <cstdint>

struct HV_SM3_CTX {
  uint32_t total;       // low word of the byte count
  uint32_t total_high;  // incremented when the low word wraps
  uint32_t state[8];    // chaining value
  uint8_t buffer[64];   // unprocessed tail of the input
  uint8_t ipad[64];     // HMAC inner key block
  uint8_t opad[64];     // HMAC outer key block
};

constexpr int HV_SM3_DIGEST_LEN = 32;
constexpr int HV_SM3_BLOCK_LEN = 64;

void hv_sm3_starts(HV_SM3_CTX* ctx);
// A length of 0 or below does nothing.
void hv_sm3_update(HV_SM3_CTX* ctx, const uint8_t* input, int length);
void hv_sm3_finish(HV_SM3_CTX* ctx, uint8_t output[32]);
void hv_sm3(const uint8_t* input, int length, uint8_t output[32]);
// 0 done, 1 the file cannot be opened, 2 a read error (the digest is written all the same).
int hv_sm3_file(const char* path, uint8_t output[32]);

// A key longer than 64 bytes is replaced by its SM3 digest.
void hv_sm3_hmac_starts(HV_SM3_CTX* ctx, const uint8_t* key, int keylen);
void hv_sm3_hmac_update(HV_SM3_CTX* ctx, const uint8_t* input, int length);
void hv_sm3_hmac_finish(HV_SM3_CTX* ctx, uint8_t output[32]);
void hv_sm3_hmac(const uint8_t* key, int keylen, const uint8_t* input, int length,
                 uint8_t output[32]);
