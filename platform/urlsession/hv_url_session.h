#pragma once
// HTTP(S) requests on libcurl: a time-out on every request (60 s by default), cancellation,
// completion on the main queue, and a verifying trust policy. A server is trusted when its
// chain verifies against the system CAs (or the CA file of the setting "url_session_ca_file")
// and its name matches the host; a pin for host:port replaces that check. A refused server's
// error carries its certificate's SHA-1 so that the user can pin it. Redirects are not
// followed: a 3xx comes back as the response.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct HVURLRequest {
  std::string url;
  // "GET" or "POST"; a body is sent with POST.
  std::string method = "GET";
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Trusts any server certificate. For the diagnostics only; off unless a caller sets it.
  bool accept_any_certificate = false;
};

struct HVURLResponse {
  long status = 0;
  std::string url;
  std::map<std::string, std::string> headers;  // names in lower case; the last one wins
};

struct HVURLError {
  enum Code { kFailed = -1, kCancelled = -999, kTimedOut = -1001, kUntrusted = -1202 };
  int code = kFailed;
  std::string message;
  std::string sha1;  // the refused certificate's fingerprint ("AB:CD:..."), when one was seen
};

using HVURLCompletion =
    std::function<void(std::optional<std::string> data, std::optional<HVURLResponse> response,
                       std::optional<HVURLError> error)>;

// What the pin store says about a server certificate.
enum class HVPinVerdict { kNoPin, kMatch, kMismatch };
using HVPinCheck = std::function<HVPinVerdict(const std::string& host, uint16_t port, SSL* ssl,
                                              const uint8_t sha1[20])>;

// A started request; cancel() ends it with the error kCancelled.
class HVURLTask {
 public:
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class HVURLSession {
 public:
  // Installs the pin lookup (the facade installs one over the core's fingerprint store).
  static void setPinCheck(HVPinCheck check);

  // Runs the request on the global pool; completion runs on the main queue.
  static std::shared_ptr<HVURLTask> dataTask(HVURLRequest request, HVURLCompletion completion);
  // Runs the request on the calling thread.
  struct Result {
    std::optional<std::string> data;
    std::optional<HVURLResponse> response;
    std::optional<HVURLError> error;
  };
  static Result perform(const HVURLRequest& request, const HVURLTask* task = nullptr);
};
