/*
 * Makes PKCS#12 bytes by running the openssl command line in a temporary directory, base64-encodes
 * bytes, and captures log output. HVLogCapture hooks CaptureLine in as the global log callback and
 * raises the level to trace for its lifetime. Every captured line goes into one buffer guarded by
 * a mutex and shared by all instances. Two live captures would therefore share that buffer, and
 * the first one destroyed unhooks the callback for both.
 */
#include "tests/gateway/module_test_util.h"

#include <stdlib.h>

#include <mutex>

#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "tests/support/hv_test_process.h"

namespace {

std::mutex g_capture_mutex;
std::string g_capture;

// Each line gets its own newline, so Text() holds one line per log call. The callback always
// returns 0.
int CaptureLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_capture_mutex);
  g_capture += line;
  g_capture += '\n';
  return 0;
}

}  // namespace

std::vector<uint8_t> hv_module_test_pkcs12(const std::string& password, bool legacy,
                                           const std::string& cert_pem,
                                           const std::string& key_pem) {
  // mkdtemp fills in the X's in place, so templ then names the new directory, and every file below
  // goes into it.
  char templ[] = "/tmp/hv_p12_XXXXXX";
  if (mkdtemp(templ) == nullptr) return {};
  const std::string dir = templ;
  std::string cert = cert_pem;
  std::string key = key_pem;
  // Only an empty cert_pem starts generation, and then key_pem is replaced too, even when it was
  // given.
  if (cert.empty()) {
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    if (hvtest::RunQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                          "-subj", "/CN=hv-module-test", "-days", "2"}) != 0) {
      return {};
    }
  }
  std::vector<std::string> argv = {
      "openssl",  "pkcs12",           "-export", "-in",           cert, "-inkey", key,
      "-passout", "pass:" + password, "-out",    dir + "/out.p12"};
  if (legacy) argv.push_back("-legacy");
  std::vector<uint8_t> bytes;
  // The output file is read only when the export exits 0, so an openssl failure returns empty
  // bytes.
  if (hvtest::RunQuiet(argv) == 0) {
    const std::string file = hvtest::ReadFile(dir + "/out.p12");
    bytes.assign(file.begin(), file.end());
  }
  hvtest::RunQuiet({"rm", "-rf", dir});
  return bytes;
}

std::string hv_module_test_base64(const std::vector<uint8_t>& bytes) {
  HVByteBuffer out;
  hv_base64_encode(out, bytes.data(), bytes.size());
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

// The buffer is cleared before the callback is hooked, so Text() holds only lines logged during
// this capture's life.
HVLogCapture::HVLogCapture() : saved_level_(g_hv_log_level.load()) {
  {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture.clear();
  }
  g_hv_log_callback = CaptureLine;
  g_hv_log_level = HV_LOG_TRACE;
}

// The level goes back to the saved value, but the callback is set to null rather than to whatever
// it was before.
HVLogCapture::~HVLogCapture() {
  g_hv_log_level = saved_level_;
  g_hv_log_callback = nullptr;
}

std::string HVLogCapture::Text() const {
  std::lock_guard<std::mutex> lock(g_capture_mutex);
  return g_capture;
}
