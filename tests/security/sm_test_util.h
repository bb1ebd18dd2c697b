/*
 * Turns byte buffers into lowercase hex and back, and draws seeded random bytes, so that results
 * compare as readable strings and inputs repeat from run to run.
 */
#pragma once
// Small helpers shared by the SM3/SM4 tests: hex conversion and a seeded byte source.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

inline std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  // An odd final digit is dropped: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first: 0xA5 gives "a5".
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  // Only the low 8 bits of each 32-bit draw are kept.
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}
