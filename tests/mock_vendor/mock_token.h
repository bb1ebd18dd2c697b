#pragma once
// A software token shared by the two test vendor libraries. Everything it knows comes from files
// in the process's current directory, so that the test (which chdirs to a temp dir) controls it
// and its state survives the library being unloaded between candidates:
//   mock_token.cfg    key=value lines written by the test (see MockConfig)
//   <key>_key.pem     the private key of the container ("sm2" or "rsa")
//   <key>_cert.der    its certificate
//   mock_token.state  written here: "pin_failures=N" and "retries=N"
//   mock_token.calls  appended here: one line per vendor call, "<function> <argument>"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct MockConfig {
  std::string pin = "123456";
  int retries = 6;
  std::string key = "sm2";  // "sm2": ECC container (type 2), "rsa": RSA container (type 1)
  std::vector<std::string> devices{"MockDev0"};
  std::vector<std::string> apps{"MockApp"};
  std::vector<std::string> containers{"MockCon"};
  std::set<std::string> bad_devices;     // ConnectDev fails for these names
  std::set<std::string> bad_apps;        // OpenApplication fails for these names
  std::set<std::string> bad_containers;  // OpenContainer fails for these names
  // Steps told to fail: device, connect, application, container, certificate, key, signature,
  // sign_once (only the first signing call fails), digest, devinfo.
  std::set<std::string> fail;
  // Name lists and text fields fill the caller's room without a zero byte; the token then also
  // accepts a name that begins with one of its names.
  bool unterminated = false;
  bool garbage_cert = false;                                // the exported certificate is not DER
  std::string serial = "SN0123456789ABCDEF0123456789ABCD";  // 32 characters: no room for a zero
  std::string label = "MockLabel";

  bool Fails(const char* step) const { return fail.count(step) != 0; }
};

MockConfig mock_config();
void mock_record(const std::string& line);

// Name list as the SKF interface returns it: names each followed by a zero, then an empty name.
// Honours the in/out size: too small a buffer gives 1 and the needed size.
uint32_t mock_name_list(const std::vector<std::string>& names, bool unterminated, char* out,
                        uint32_t* size);

// PIN check against the configured PIN; counts wrong tries in mock_token.state.
bool mock_verify_pin(const MockConfig& cfg, const char* pin, uint32_t* retries);

std::vector<uint8_t> mock_certificate(const MockConfig& cfg);
// Signs a 32-byte digest: SM2 over the digest as given (r and s, 32 bytes each), or RSA
// PKCS#1 v1.5 with a SHA-256 DigestInfo. Empty on failure.
std::vector<uint8_t> mock_sign_sm2(const MockConfig& cfg, const uint8_t* digest, size_t len);
std::vector<uint8_t> mock_sign_rsa(const MockConfig& cfg, const uint8_t* digest, size_t len);
std::vector<uint8_t> mock_sha256(const uint8_t* data, size_t len);
// Whether name is one of names (or, for an unterminated token, begins with one).
bool mock_listed(const MockConfig& cfg, const std::vector<std::string>& names, const char* name);
// True when a "sign_once" failure has not been used up yet; uses it up (mock_token.signed).
bool mock_take_sign_once(const MockConfig& cfg);
