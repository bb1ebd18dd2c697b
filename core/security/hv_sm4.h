#pragma once
// SM4 block cipher (GB/T 32907-2016: 128-bit key and block, 32 rounds) in ECB and CBC mode,
// with and without PKCS#7 padding. No allocation, no locks, no logging.
//
// A context keeps its round keys in encryption order; decryption reads them backwards without
// changing them, so one context serves any number of encryptions and decryptions. CBC chaining
// lives inside one call: each call starts from the context IV, which is never written back.

#include <cstddef>
#include <cstdint>

constexpr int HV_SM4_ECB = 0;
constexpr int HV_SM4_CBC = 1;
constexpr size_t HV_SM4_BLOCK_LEN = 16;

struct HV_SM4_CTX {
  uint32_t sk[32];  // round keys, encryption order
  uint8_t iv[16];   // CBC initial value (zero when none was given)
};

// iv may be null (16 zero bytes).
void hv_sm4_setkey(HV_SM4_CTX* ctx, const uint8_t key[16], const uint8_t* iv);
// One block through the 32 rounds with the keys in the order given: encryption-order keys
// encrypt. Input and output may be the same buffer.
void hv_sm4_block(const uint32_t sk[32], const uint8_t input[16], uint8_t output[16]);
// Same, with the keys taken in reverse order: decrypts with encryption-order keys.
void hv_sm4_block_dec(const uint32_t sk[32], const uint8_t input[16], uint8_t output[16]);

// ECB or CBC without padding over the whole 16-byte blocks of length; a tail shorter than a
// block is not touched. Input and output may be the same buffer. Other modes write nothing.
void hv_sm4_encrypt(const HV_SM4_CTX* ctx, int mode, const uint8_t* input, size_t length,
                    uint8_t* output);
void hv_sm4_decrypt(const HV_SM4_CTX* ctx, int mode, const uint8_t* input, size_t length,
                    uint8_t* output);

// PKCS#7: *outlen = length rounded down to a block plus 16. With a null output only *outlen is
// set. Other modes write nothing (but *outlen is still set).
void hv_sm4_encrypt_pad(const HV_SM4_CTX* ctx, int mode, const uint8_t* input, size_t length,
                        uint8_t* output, size_t* outlen);
// Decrypts length bytes (a non-zero multiple of 16) into output (room for length bytes) and
// checks the padding: last byte 1..16, every pad byte equal to it. Returns true with *outlen set
// to the plaintext length; false with *outlen 0 for a bad length, a bad mode or bad padding.
bool hv_sm4_decrypt_pad(const HV_SM4_CTX* ctx, int mode, const uint8_t* input, size_t length,
                        uint8_t* output, size_t* outlen);
