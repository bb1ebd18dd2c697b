#pragma once
// Helpers of the message-module tests: PKCS#12 files made by the openssl command line, and a
// capture of every log line written while it lives.

#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

// A fresh key and self-signed certificate exported with `openssl pkcs12 -export` (and
// `-legacy` when asked) under the pass phrase; empty bytes when openssl failed. When cert_pem
// and key_pem are given, they are exported instead.
std::vector<uint8_t> hv_module_test_pkcs12(const std::string& password, bool legacy,
                                           const std::string& cert_pem = "",
                                           const std::string& key_pem = "");
// Standard base64 of bytes.
std::string hv_module_test_base64(const std::vector<uint8_t>& bytes);

// Captures the console echo of every log line at trace level and above while it lives.
class HVLogCapture {
 public:
  HVLogCapture();
  ~HVLogCapture();
  HVLogCapture(const HVLogCapture&) = delete;
  HVLogCapture& operator=(const HVLogCapture&) = delete;
  std::string Text() const;

 private:
  int saved_level_;
};

inline HVJSON hv_module_test_obj(const HVJSONObject& object) {
  return HVJSON(object);
}
