#pragma once
// One-time codes: HOTP (RFC 4226) and TOTP (RFC 6238) from raw keys and from "otpauth://" key
// URIs. Stateless; any thread.

#include <cstddef>
#include <cstdint>

#include "core/runtime/hv_json.h"

// The code for a key and a time (0 = now, in seconds) or counter divided by step, with digits
// decimal digits (1..8) and the digest "sha1", "sha256", "sha512", "md5" or "sm3" (any case).
// The key is cut or zero-padded to the digest length first (except for SM3). Returns the code
// (0 .. 10^digits - 1; the caller adds leading zeros) or -1 for a bad digest name, a digit count
// outside 1..8, a step of 0 or a failed MAC.
int32_t hv_otp_generate(const void* key, size_t key_len, uint64_t time_or_counter, uint64_t step,
                        int digits, const char* digest);

// Evaluates a key URI ("otpauth://totp/..." or "otpauth://hotp/...") at time (seconds; 0 = now).
// Fills result with "type", "issuer", "accountname", every URI parameter, "label", "algorithm",
// "totp_seconds" and "totp_seconds_left" or "hotp_counter", and "password" (all strings). On
// failure it adds "_errcode" -1 (a number) and "_errmsg" and returns false; keys written before
// the failure stay.
bool hv_otpauth_generate(HVJSONObject& result, const char* uri, uint64_t time);
