#pragma once
// In-place file encryption that keeps the file's size: whole 16-byte blocks are written
// encrypted, and a last partial block is encrypted zero-padded, stored as its first bytes only
// and handed back whole in the caller's tail block (which decryption takes back). The result is
// built in the work file "<path>.enc" (mode 0600) and renamed over the target.

#include <cstddef>
#include <cstdint>

#include "core/security/hv_crypto_algo.h"

// Processes path into "<path>.enc" and renames that over target (when given, not empty and not
// path) or over path. False when a file cannot be opened, read or written, or the rename fails;
// the work file is then removed and the target left as it was.
bool hv_crypt_file(bool encrypt, HVCrytoAlgo& algo, const char* path, const char* target,
                   uint8_t* tail);
// Processes src into a new dst (replaced when present). False on any open, read, write, cipher
// or sync failure, and when src is shorter than its size said.
bool hv_crypt_file_body(bool encrypt, HVCrytoAlgo& algo, const char* src, const char* dst,
                        uint8_t* tail);
// AES-256-ECB with the key made from text (first 32 bytes, zero-padded).
bool hv_aes_crypt_file(bool encrypt, const char* text, const char* path, const char* target,
                       uint8_t* tail);
// SM4-ECB with the key made from password.
bool hv_sm4_crypt_file(bool encrypt, const char* password, const char* path, const char* target,
                       uint8_t* tail);
