/*
 * Runs HTTP(S) requests through one libcurl easy handle per call, with a certificate callback
 * installed into each TLS context that asks a process-wide pin check first and otherwise verifies
 * the chain and the host name itself. perform does the work on the calling thread: it parses the
 * URL for host and port, takes a copy of the pin check under its mutex, points the body, header,
 * progress and TLS callbacks at locals of its own frame, and turns curl failures into HVURLError.
 * dataTask runs perform on the dispatch pool and posts the completion to the main queue.
 * GlobalInit must run before any handle is made, so both entry points call it first.
 */
#include "platform/urlsession/hv_url_session.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "core/runtime/hv_settings.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// Guards the pin slot on every write (setPinCheck) and every copy (CurrentPinCheck).
std::mutex g_pin_mu;
// The slot is made with new and never deleted, so no exit-time destructor runs on it while a
// pooled request may still be copying it.
HVPinCheck& PinSlot() {
  static auto* slot = new HVPinCheck();
  return *slot;
}

// libcurl and OpenSSL are set up once, on the thread that asks first (the program's, before any
// worker runs a request), and OpenSSL keeps its state to the end: requests still running on the
// pool when the program exits must not find its tables freed by an exit-time teardown.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Returns a copy, so a running transfer keeps the check it started with even if setPinCheck
// replaces the slot meanwhile.
HVPinCheck CurrentPinCheck() {
  std::lock_guard<std::mutex> lock(g_pin_mu);
  return PinSlot();
}

// What one transfer knows about its TLS peer.
struct TrustState {
  std::string host;
  uint16_t port = 0;
  HVPinCheck pins;
  bool pinned = false;    // a pin matched: chain and name are not checked
  bool mismatch = false;  // a pin exists and this certificate is not it
  std::string sha1;       // "AB:CD:..." of the leaf
};

// Formats 20 digest bytes as upper-case hex pairs joined by colons, e.g. 0xAB, 0xCD, ... gives
// "AB:CD:..." (59 characters); pair holds ":XX" and its terminator.
std::string FormatSha1(const uint8_t* d) {
  std::string out;
  char pair[4];
  for (int i = 0; i < 20; ++i) {
    snprintf(pair, sizeof(pair), i == 0 ? "%02X" : ":%02X", d[i]);
    out += pair;
  }
  return out;
}

// Installed with SSL_CTX_set_cert_verify_callback, so it replaces OpenSSL's own chain check:
// returning 1 accepts the peer even without X509_verify_cert. The fingerprint is taken first so
// that any refusal, pinned or not, can report it; when the digest fails, sha1 stays empty and the
// pin check is skipped.
int VerifyCertificate(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<TrustState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  uint8_t sha1[20];
  unsigned len = 0;
  if (leaf != nullptr && X509_digest(leaf, EVP_sha1(), sha1, &len) == 1 && len == 20) {
    state->sha1 = FormatSha1(sha1);
    if (state->pins) {
      // The SSL of this handshake is looked up through the store's ex data so that the pin check
      // can inspect the connection.
      SSL* ssl = static_cast<SSL*>(
          X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
      switch (state->pins(state->host, state->port, ssl, sha1)) {
        case HVPinVerdict::kMatch:
          state->pinned = true;
          return 1;
        case HVPinVerdict::kMismatch:
          state->mismatch = true;
          X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
          return 0;
        case HVPinVerdict::kNoPin:
          break;
      }
    }
  }
  // kNoPin, or no pin check installed, falls back to ordinary verification against the configured
  // CAs; OpenSSL records the failure reason in the store.
  if (X509_verify_cert(store) != 1) return 0;
  // The chain holds; the name must match too (an address literal against the IP entries).
  const std::string& host = state->host;
  const bool name_ok =
      leaf != nullptr && (X509_check_ip_asc(leaf, host.c_str(), 0) == 1 ||
                          X509_check_host(leaf, host.data(), host.size(), 0, nullptr) == 1);
  if (!name_ok) X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return name_ok ? 1 : 0;
}

// Called by curl with the fresh SSL_CTX before the handshake; arg is the TrustState of this
// transfer.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &VerifyCertificate, arg);
  return CURLE_OK;
}

// Returning less than size * count makes curl abort the transfer with a write error, which
// MakeError reports as kFailed. The cap is 64 MiB.
size_t OnBody(char* data, size_t size, size_t count, void* arg) {
  auto* out = static_cast<std::string*>(arg);
  // Replies are small here (JSON, pages); a cap keeps a hostile server from filling memory.
  constexpr size_t kMaxBody = 64u << 20;
  if (out->size() + size * count > kMaxBody) return 0;
  out->append(data, size * count);
  return size * count;
}

// Each call gets one raw header line with its CRLF; trimming removes it, so "Content-Type:
// text/html\r\n" becomes key "content-type", value "text/html". The blank line that ends the
// headers has no colon and is ignored.
size_t OnHeader(char* data, size_t size, size_t count, void* arg) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(arg);
  std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && isspace(static_cast<unsigned char>(value.front()))) value.erase(0, 1);
    while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    (*headers)[name] = value;
  } else if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after 100 Continue) starts afresh
  }
  return size * count;
}

// With CURLOPT_NOPROGRESS off, curl calls this periodically; a nonzero return aborts with
// CURLE_ABORTED_BY_CALLBACK, which MakeError maps to kCancelled. perform without a task is never
// cancelled.
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* task = static_cast<const HVURLTask*>(arg);
  return task != nullptr && task->isCancelled() ? 1 : 0;
}

// Deleters that let unique_ptr release the easy handle and the header list on every return path.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// TLS failures become kUntrusted only when the callback got as far as hashing the leaf; a
// handshake that failed before that, or a request with accept_any_certificate, falls through to
// kFailed with curl's detail text or, if that is empty, the generic text for the code.
HVURLError MakeError(CURLcode rc, const TrustState& trust, const char* detail) {
  HVURLError e;
  switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
      e.code = HVURLError::kCancelled;
      e.message = "cancelled";
      return e;
    case CURLE_OPERATION_TIMEDOUT:
      e.code = HVURLError::kTimedOut;
      e.message = "The request timed out.";
      return e;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      if (!trust.sha1.empty()) {
        e.code = HVURLError::kUntrusted;
        e.sha1 = trust.sha1;
        e.message = "The certificate of " + trust.host + ":" + std::to_string(trust.port) +
                    " is not trusted (SHA-1 " + trust.sha1 + ")" +
                    (trust.mismatch ? ": it is not the pinned certificate" : "");
        return e;
      }
      break;
    default:
      break;
  }
  e.code = HVURLError::kFailed;
  e.message = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(rc);
  return e;
}

}  // namespace

void HVURLSession::setPinCheck(HVPinCheck check) {
  std::lock_guard<std::mutex> lock(g_pin_mu);
  PinSlot() = std::move(check);
}

HVURLSession::Result HVURLSession::perform(const HVURLRequest& request, const HVURLTask* task) {
  GlobalInit();
  Result result;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  // The URL is parsed separately because the verify callback and the error text need the bare host
  // and the numeric port.
  CURLU* parsed = curl_url();
  TrustState trust;
  if (parsed != nullptr &&
      curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) trust.host = host;
    // An IPv6 literal comes in brackets.
    if (trust.host.size() > 2 && trust.host.front() == '[' && trust.host.back() == ']') {
      trust.host = trust.host.substr(1, trust.host.size() - 2);
    }
    if (curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      trust.port = static_cast<uint16_t>(atoi(port));
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  // A missing handle or an unparsable host fails before any network traffic.
  if (!curl || trust.host.empty()) {
    result.error = HVURLError{HVURLError::kFailed, "bad URL: " + request.url, ""};
    return result;
  }
  trust.pins = CurrentPinCheck();

  std::string body;
  HVURLResponse response;
  // Must outlive curl_easy_perform, since curl writes the failure detail into it.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL keeps libcurl from using signals for time-outs, which it requires when transfers run
  // on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  // Headers go straight into the response map; only a successful transfer hands that map to the
  // caller.
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, task);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);  // every handshake is checked
  curl_easy_setopt(c, CURLOPT_PROXY, "");                // no proxy from the environment
  // A POST without a body sends an empty body; COPYPOSTFIELDS makes curl keep its own copy, so the
  // local reference need not outlive the call.
  if (request.method == "POST" || request.body) {
    const std::string& data = request.body ? *request.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, data.c_str());
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [name, value] : request.headers) {
    // Ownership passes back and forth on each append because curl_slist_append returns the list's
    // head.
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // With no callback installed the fingerprint is never taken, so a failure here cannot become
  // kUntrusted.
  if (request.accept_any_certificate) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    // An empty setting leaves curl's built-in CA bundle in place.
    const std::string ca_file = HVSettings::GetString("url_session_ca_file", "");
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &trust);
    // The callback checks chain and name itself (or the pin, which replaces both), during the
    // handshake, before any byte of the request leaves.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    result.error = MakeError(rc, trust, detail);
    return result;
  }
  // The status is that of the last response; redirects are not followed, so a 3xx is returned as
  // is.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : request.url;
  result.data = std::move(body);
  result.response = std::move(response);
  return result;
}

// The task is shared with the pooled closure, so the caller's cancel() reaches OnProgress through
// task.get().
std::shared_ptr<HVURLTask> HVURLSession::dataTask(HVURLRequest request,
                                                  HVURLCompletion completion) {
  GlobalInit();
  auto task = std::make_shared<HVURLTask>();
  HVDispatch::async([task, request = std::move(request), completion = std::move(completion)] {
    Result r = perform(request, task.get());
    // A transfer that finished normally after cancel() still reports kCancelled; an error it
    // already had is kept.
    if (task->isCancelled() && !r.error) {
      r = Result{std::nullopt, std::nullopt, HVURLError{HVURLError::kCancelled, "cancelled", ""}};
    }
    // Without a completion, the request still runs and its result is dropped.
    if (!completion) return;
    // mutable so that the captured result can be moved into the completion rather than copied.
    HVDispatch::asyncMain([completion, r = std::move(r)]() mutable {
      completion(std::move(r.data), std::move(r.response), std::move(r.error));
    });
  });
  return task;
}
