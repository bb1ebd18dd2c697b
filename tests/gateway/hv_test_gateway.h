#pragma once
// Runs the test gateway (tests/gateway/server/hv_test_gateway.py) as a child process for a test
// suite: starts it, reads its port, writes its per-test script, reads back what it recorded,
// and stops it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

class HVTestGateway {
 public:
  // client_cert: "none", "optional" or "required".
  explicit HVTestGateway(std::string client_cert = "none");
  ~HVTestGateway();
  HVTestGateway(const HVTestGateway&) = delete;
  HVTestGateway& operator=(const HVTestGateway&) = delete;

  // Arguments added to the gateway's command line by the next Start (e.g. "--nc-tun", name).
  void SetExtraArgs(std::vector<std::string> args) { extra_args_ = std::move(args); }
  // Starts the process and waits (bounded) for its port; false with a reason in Error().
  bool Start();
  void Stop();

  uint16_t Port() const { return port_; }
  const std::string& Error() const { return error_; }
  // Certificates: ca.pem, server.pem, alt.pem, client.pem/.key, client.p12 (pass "test").
  std::string CertPath(const char* file) const;

  // Replaces the script (written atomically; the gateway reads it for the next frame) and
  // forgets what was recorded so far.
  void SetScript(const std::string& json);
  // Makes the gateway forget every session ticket before it answers the next frame.
  void ResetSessions();
  // Every record so far, or only those of one event ("tls", "frame", "reply", "error").
  std::vector<HVJSON> Records(const char* event = nullptr) const;

  // The JSON objects of a file of one JSON value per line (other lines skipped).
  static std::vector<HVJSON> ReadJsonLines(const std::string& path);
  // SHA-1 fingerprint of a certificate file as the openssl command line prints it
  // ("AB:CD:..."), or "" when that fails.
  static std::string OpensslFingerprint(const std::string& pem_path);
  // Runs a Python script of tests/gateway/server/ and returns its exit status (-1 when it did
  // not run or exit); output receives what it printed.
  static int RunPythonScript(const char* name, std::string* output);

 private:
  std::string client_cert_;
  std::vector<std::string> extra_args_;
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};
