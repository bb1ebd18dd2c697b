#pragma once
// Digests, HMAC by digest name, random bytes and the cipher-object interface of the core. None of
// these keeps state between calls; every function may be called from any thread.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// MD5 of the bytes as 32 lower-case hex characters (no bytes: the digest of nothing).
std::string hv_md5_hex(const void* data, size_t length);
// The same text written into out, which must hold 33 bytes.
void hv_md5_hex_buf(const void* data, size_t length, char* out);
// SHA-1 of the bytes into 20 bytes of out. False (out zeroed) only when OpenSSL fails.
bool hv_sha1(const void* data, size_t length, uint8_t* out);
// SM3 of the bytes into 32 bytes of out.
void hv_sm3_digest(const void* data, size_t length, uint8_t* out);

// HMAC of data under key with the digest named "sha1", "sha256", "sha512" or "md5" (any case).
// Writes the digest length into out and returns it, or -1 for an unknown name, an output
// capacity below the digest length or an OpenSSL failure. With fit set, the key is first cut
// or zero-padded to the digest length.
int32_t hv_hmac_ex(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t* out,
                   size_t out_cap, const char* digest, bool fit);
int32_t hv_hmac(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t* out,
                size_t out_cap, const char* digest);
int32_t hv_hmac_fit(const void* key, size_t key_len, const void* data, size_t data_len,
                    uint8_t* out, size_t out_cap, const char* digest);

// Fills count bytes from OpenSSL's random generator; true when it reports success.
bool hv_random_bytes(void* buf, size_t count);

// Scope-exit clean-up of a memory BIO: marks it to free its memory on close and frees the chain.
// Null (or a pointer to null) does nothing.
void hv_bio_free_guard(BIO** bio);

// A block cipher object for the file and buffer encryptors: transforms length bytes of input into
// output, 16-byte blocks at a time (ECB). False when the cipher cannot run (bad key material,
// a length that is not a whole number of blocks where the cipher needs one).
class HVCrytoAlgo {
 public:
  virtual ~HVCrytoAlgo() = default;
  virtual bool Crypt(bool encrypt, const void* input, void* output, size_t length) = 0;
};
