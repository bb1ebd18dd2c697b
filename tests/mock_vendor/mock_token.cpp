/*
 * Implements the software token behind both test vendor libraries. Each entry point rereads
 * mock_token.cfg into a fresh MockConfig, so a test can change the behaviour between calls without
 * reloading anything. Calls are appended to mock_token.calls and PIN tries are counted in
 * mock_token.state. The one-shot signing failure is marked by mock_token.signed, and all of these
 * files sit in the current directory. Keys and certificates are read from files named after the
 * configured key, signing goes through OpenSSL's EVP interface, and the non-RSA signature is
 * converted from DER to fixed 32-byte r and s.
 */
#include "tests/mock_vendor/mock_token.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Splits on commas: an empty string gives no items, and "a,,b" gives an empty middle item.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

// A missing or unreadable file yields an empty vector, which callers treat as failure.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Reads "<name>_key.pem" from the current directory; returns null when the file is absent or holds
// no readable private key.
std::unique_ptr<EVP_PKEY, PkeyFree> load_key(const std::string& name) {
  FILE* f = std::fopen((name + "_key.pem").c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// Sizes the output with a first EVP_PKEY_sign call on a null buffer, then signs and shrinks the
// vector to the real length, which for a DER ECDSA signature can be below the first estimate.
std::vector<uint8_t> pkey_sign(EVP_PKEY* key, bool rsa, const uint8_t* digest, size_t len) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return {};
  // For RSA, setting SHA-256 as the signature digest makes OpenSSL wrap the input in a DigestInfo
  // before PKCS#1 v1.5 padding.
  if (rsa && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
              EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)) {
    return {};
  }
  size_t out_len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &out_len, digest, len) <= 0) return {};
  std::vector<uint8_t> out(out_len);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &out_len, digest, len) <= 0) return {};
  out.resize(out_len);
  return out;
}

}  // namespace

// No file means all defaults. Scalar keys take the value of their last line; retries uses atoi, so
// non-numeric text gives 0.
MockConfig mock_config() {
  MockConfig cfg;
  std::ifstream in("mock_token.cfg");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    std::string v = line.substr(eq + 1);
    if (k == "pin") cfg.pin = v;
    if (k == "retries") cfg.retries = std::atoi(v.c_str());
    if (k == "key") cfg.key = v;
    if (k == "devices") cfg.devices = split_list(v);
    if (k == "apps") cfg.apps = split_list(v);
    if (k == "containers") cfg.containers = split_list(v);
    if (k == "serial") cfg.serial = v;
    if (k == "label") cfg.label = v;
    if (k == "unterminated") cfg.unterminated = v == "1";
    if (k == "garbage_cert") cfg.garbage_cert = v == "1";
    // Every value is split, but only the four set keys use the items, and repeated lines add to
    // the same set.
    for (const auto& item : split_list(v)) {
      if (k == "bad_devices") cfg.bad_devices.insert(item);
      if (k == "bad_apps") cfg.bad_apps.insert(item);
      if (k == "bad_containers") cfg.bad_containers.insert(item);
      if (k == "fail") cfg.fail.insert(item);
    }
  }
  return cfg;
}

// The file is opened, appended and closed on every call, so the log is complete even if the
// library is unloaded.
void mock_record(const std::string& line) {
  std::ofstream out("mock_token.calls", std::ios::app);
  out << line << "\n";
}

uint32_t mock_name_list(const std::vector<std::string>& names, bool unterminated, char* out,
                        uint32_t* size) {
  std::string list;
  for (const auto& n : names) list.append(n).push_back('\0');
  list.push_back('\0');
  // Example: names {"A","B"} give "A\0B\0\0" (5 bytes). Unterminated drops both zeros, leaving
  // "A\0B", and pads with 'N' to the caller's room, so an 8-byte room receives "A\0BNNNNN". A
  // length query (null out) skips this and reports the terminated 5.
  if (unterminated && out != nullptr) {
    // A careless library: the last name runs on to the end of the caller's room, no zero.
    list.pop_back();
    list.pop_back();
    if (list.size() < *size) list.append(*size - list.size(), 'N');
  }
  if (out == nullptr) {
    *size = static_cast<uint32_t>(list.size());
    return 0;
  }
  // A buffer that is too small returns 1 with the needed size and copies nothing.
  if (*size < list.size()) {
    *size = static_cast<uint32_t>(list.size());
    return 1;
  }
  std::memcpy(out, list.data(), list.size());
  *size = static_cast<uint32_t>(list.size());
  return 0;
}

bool mock_verify_pin(const MockConfig& cfg, const char* pin, uint32_t* retries) {
  int failures = 0;
  // Saved state overrides the configured count.
  int left = cfg.retries;
  {
    std::ifstream in("mock_token.state");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("pin_failures=", 0) == 0) failures = std::atoi(line.c_str() + 13);
      if (line.rfind("retries=", 0) == 0) left = std::atoi(line.c_str() + 8);
    }
  }
  // Once retries reach 0, even the right PIN fails. Example: with retries 6, two wrong tries leave
  // 4 and failures 2; a right PIN then resets retries to 6 but keeps failures at 2.
  bool ok = pin != nullptr && cfg.pin == pin && left > 0;
  if (ok) {
    left = cfg.retries;
  } else {
    ++failures;
    if (left > 0) --left;
  }
  std::ofstream out("mock_token.state", std::ios::trunc);
  out << "pin_failures=" << failures << "\nretries=" << left << "\n";
  if (retries != nullptr) *retries = static_cast<uint32_t>(left);
  return ok;
}

std::vector<uint8_t> mock_certificate(const MockConfig& cfg) {
  // 300 bytes of 0x5A, which are not DER.
  if (cfg.garbage_cert) return std::vector<uint8_t>(300, 0x5A);
  return read_file(cfg.key + "_cert.der");
}

std::vector<uint8_t> mock_sign_sm2(const MockConfig& cfg, const uint8_t* digest, size_t len) {
  auto key = load_key(cfg.key);
  if (!key) return {};
  std::vector<uint8_t> der = pkey_sign(key.get(), false, digest, len);
  // If signing failed, der is empty and d2i_ECDSA_SIG returns null, so the function returns empty.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return {};
  std::vector<uint8_t> out(64);
  // BN_bn2binpad left-pads each value with zeros to 32 bytes and returns -1 for a value that does
  // not fit.
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return {};
  return out;
}

std::vector<uint8_t> mock_sign_rsa(const MockConfig& cfg, const uint8_t* digest, size_t len) {
  auto key = load_key(cfg.key);
  if (!key) return {};
  return pkey_sign(key.get(), true, digest, len);
}

std::vector<uint8_t> mock_sha256(const uint8_t* data, size_t len) {
  // Empty on failure, otherwise the 32-byte SHA-256.
  std::vector<uint8_t> out(32);
  unsigned int out_len = 0;
  if (EVP_Digest(data, len, out.data(), &out_len, EVP_sha256(), nullptr) != 1) return {};
  return out;
}

bool mock_listed(const MockConfig& cfg, const std::vector<std::string>& names, const char* name) {
  if (name == nullptr) return false;
  for (const auto& n : names) {
    if (n == name) return true;
    // An unterminated token may be handed back a name followed by padding, so a prefix match is
    // accepted: "MockCon" matches "MockConNNN". An empty name never matches this way.
    if (cfg.unterminated && !n.empty() && std::string(name).rfind(n, 0) == 0) return true;
  }
  return false;
}

// Kept in a file: the library may stay mapped between driver instances, or may not.
bool mock_take_sign_once(const MockConfig& cfg) {
  // True only on the first call while "sign_once" is configured. The marker file then makes later
  // calls return false until it is removed.
  if (!cfg.Fails("sign_once")) return false;
  if (std::ifstream("mock_token.signed").good()) return false;
  std::ofstream("mock_token.signed") << "1\n";
  return true;
}
