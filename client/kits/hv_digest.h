#pragma once
// Digests through libcrypto's EVP, as hex text; the kits need no more of OpenSSL.

#include <cstddef>
#include <string>

#include <openssl/evp.h>

// Hex of the digest of the bytes ("" when libcrypto fails). A null pointer with length 0 is
// the digest of no bytes.
std::string hv_digest_hex(const EVP_MD* md, const void* data, size_t length, bool uppercase);
// Hex of the digest of a file's bytes; "" when it cannot be opened or read.
std::string hv_digest_file_hex(const EVP_MD* md, const char* path, bool uppercase);
