/*
 * Runs HVURLSession against real local peers, which are openssl s_server processes and a python
 * echo script started through AcceptPeer. The tests check certificate trust, host-name matching,
 * pinning, the accept-any switch, completion on the main queue, timeouts, cancellation, and exit
 * while requests are still running. The fixture clears the url_session_ca_file setting and the pin
 * check in both SetUp and TearDown, so each test starts with the system CAs and no pin. Tests that
 * need the test CA set that setting before their requests. The last test forks a child that exits
 * mid-request, and the parent judges the child by its exit status.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/hv_json.h"
#include "core/runtime/hv_settings.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "platform/urlsession/hv_url_session.h"
#include "tests/security/tls_test_pki.h"
#include "tests/support/hv_accept_peer.h"

using namespace std::chrono_literals;

namespace {

using Peer = hvtest::AcceptPeer;

// Asks the openssl tool for the certificate's SHA-1 fingerprint. The 59 characters after '=' are
// 20 bytes written as colon-separated hex pairs (20*2 + 19 colons), which also leaves out the
// trailing newline. If the output has no '=', the result is an empty string.
std::string Sha1Of(const std::string& pem) {
  const std::string out =
      hvtest::RunOutput({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
  const size_t eq = out.find('=');
  return eq == std::string::npos ? "" : out.substr(eq + 1, 59);
}

// Path of the python echo peer in the source tree; HV_SOURCE_DIR must be defined by the build.
std::string Echo() {
  return std::string(HV_SOURCE_DIR) + "/tests/platform_urlsession/https_echo.py";
}

class URLSessionIntegration : public hvtest::PkiSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PkiSuiteTest::SetUp());
    // Cleared before every test so that a CA file left behind by an earlier failed test cannot
    // make an untrusted server verify.
    HVSettings::Remove("url_session_ca_file");
    HVURLSession::setPinCheck(nullptr);
  }
  void TearDown() override {
    HVSettings::Remove("url_session_ca_file");
    HVURLSession::setPinCheck(nullptr);
  }
  // Blocking request with a 10 s timeout. Passing any sets accept_any_certificate, which the
  // self-signed test shows is enough on its own to accept an unverifiable server.
  static HVURLSession::Result Get(const std::string& url, bool any = false) {
    HVURLRequest request;
    request.url = url;
    request.timeout = 10s;
    request.accept_any_certificate = any;
    return HVURLSession::perform(request);
  }
};

TEST_F(URLSessionIntegration, CaSignedServerIsTrustedOnlyWithItsCa) {
  // Port 0 lets the system pick a free port, which server.port() then reports. With -www, s_server
  // answers a GET with a page containing "s_server", which the test looks for.
  Peer server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki_->P("server.pem"),
               "-key", pki_->P("server.key"), "-www"});
  ASSERT_GT(server.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  HVURLSession::Result r = Get(url);  // system CAs only
  // With only the system CAs, the test CA's server fails as kUntrusted. The error carries the
  // leaf's SHA-1 in the same form Sha1Of returns, and its message quotes it.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, HVURLError::kUntrusted);
  EXPECT_EQ(r.error->sha1, Sha1Of(pki_->P("server.pem")));
  EXPECT_NE(r.error->message.find(r.error->sha1), std::string::npos) << r.error->message;

  // Once the test CA file is set, the same server verifies and the request completes with status
  // 200.
  HVSettings::SetString("url_session_ca_file", pki_->ca());
  r = Get(url);
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.response->status, 200);
  EXPECT_NE(r.data->find("s_server"), std::string::npos);

  // A pin that names another certificate refuses even a chain that verifies.
  HVURLSession::setPinCheck(
      [](const std::string&, uint16_t, SSL*, const uint8_t*) { return HVPinVerdict::kMismatch; });
  // The pin check still runs after the chain has verified, and a kMismatch verdict turns the
  // success into kUntrusted.
  r = Get(url);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, HVURLError::kUntrusted);
}

TEST_F(URLSessionIntegration, HostNameMustMatchUnlessPinned) {
  HVSettings::SetString("url_session_ca_file", pki_->ca());
  Peer server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki_->P("nameonly.pem"),
               "-key", pki_->P("nameonly.key"), "-www"});
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());
  // The certificate names localhost only, not the address.
  HVURLSession::Result r = Get("https://127.0.0.1:" + port + "/");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, HVURLError::kUntrusted);
  // The name in the certificate matches here, so the same server is accepted.
  r = Get("https://localhost:" + port + "/");
  EXPECT_FALSE(r.error) << r.error->message;
}

TEST_F(URLSessionIntegration, SelfSignedServerNeedsAPinOrTheDiagnosticsSwitch) {
  Peer server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki_->P("self.pem"),
               "-key", pki_->P("self.key"), "-www"});
  ASSERT_GT(server.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string sha1 = Sha1Of(pki_->P("self.pem"));

  // Without a pin, the self-signed certificate fails, but its fingerprint is still reported.
  HVURLSession::Result r = Get(url);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->sha1, sha1);

  std::string asked;
  // The pin check gets the URL's host and port, the SSL handle and a 20-byte digest. Writing the
  // digest as colon-separated uppercase pairs makes it comparable with Sha1Of. A kMatch verdict
  // lets the self-signed server through.
  HVURLSession::setPinCheck(
      [&](const std::string& host, uint16_t port, SSL* ssl, const uint8_t* digest) {
        EXPECT_NE(ssl, nullptr);
        asked = host + ":" + std::to_string(port);
        char hex[3];
        std::string text;
        for (int i = 0; i < 20; ++i) {
          snprintf(hex, sizeof(hex), "%02X", digest[i]);
          text += (i ? ":" : "") + std::string(hex);
        }
        return text == sha1 ? HVPinVerdict::kMatch : HVPinVerdict::kNoPin;
      });
  r = Get(url);
  EXPECT_FALSE(r.error) << r.error->message;
  // The host passed to the pin check is the URL's own host text, together with the peer's port.
  EXPECT_EQ(asked, "127.0.0.1:" + std::to_string(server.port()));

  HVURLSession::setPinCheck(nullptr);
  // With no pin installed, accept_any_certificate alone is enough to accept the self-signed
  // server.
  r = Get(url, true);
  EXPECT_FALSE(r.error) << r.error->message;
}

TEST_F(URLSessionIntegration, GetAndPostCompleteOnTheMainQueue) {
  auto queue = std::make_shared<HVEventMainQueue>();
  HVDispatch::setMain(queue);
  HVSettings::SetString("url_session_ca_file", pki_->ca());
  Peer server({"python3", Echo(), "tls", pki_->P("server.pem"), pki_->P("server.key")});
  ASSERT_GT(server.port(), 0);
  const std::string base = "https://localhost:" + std::to_string(server.port());

  int done = 0;
  HVJSON get_reply, post_reply;
  HVURLRequest get;
  get.url = base + "/get?x=1";
  // dataTask returns at once, and the callback runs later on the main queue. The references
  // captured by the callback stay valid because the test waits in runUntil before returning.
  HVURLSession::dataTask(get,
                         [&](std::optional<std::string> data, std::optional<HVURLResponse> response,
                             std::optional<HVURLError> error) {
                           EXPECT_TRUE(queue->isMain());
                           ASSERT_FALSE(error) << error->message;
                           EXPECT_EQ(response->status, 200);
                           // Header names are looked up in lowercase.
                           EXPECT_EQ(response->headers["x-echo"], "yes");
                           get_reply = HVJSON::parse(*data);
                           ++done;
                         });
  HVURLRequest post;
  post.url = base + "/post";
  post.method = "POST";
  // The body holds non-ASCII UTF-8 bytes, and the echo must return them unchanged.
  post.body = "a=1&b=\xE4\xB8\xAD";
  HVURLSession::dataTask(post, [&](std::optional<std::string> data, std::optional<HVURLResponse>,
                                   std::optional<HVURLError> error) {
    ASSERT_FALSE(error) << error->message;
    post_reply = HVJSON::parse(*data);
    ++done;
  });
  // Pumps the main queue until both callbacks have run, or fails after 20 s.
  ASSERT_TRUE(queue->runUntil([&] { return done == 2; }, 20s));
  EXPECT_EQ(get_reply["method"], "GET");
  EXPECT_EQ(get_reply["path"], "/get?x=1");
  EXPECT_EQ(post_reply["method"], "POST");
  EXPECT_EQ(post_reply["body"], "a=1&b=\xE4\xB8\xAD");
  // The POST sets no content type, yet the server sees form-urlencoded.
  EXPECT_EQ(post_reply["type"], "application/x-www-form-urlencoded");
  HVDispatch::setMain(nullptr);
}

TEST_F(URLSessionIntegration, SilentServerTimesOutAndCancelEndsAWait) {
  // A peer that never replies, so only the timeout or a cancel can end the request.
  Peer silent({"python3", Echo(), "silent"});
  ASSERT_GT(silent.port(), 0);
  HVURLRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  request.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  HVURLSession::Result r = HVURLSession::perform(request);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, HVURLError::kTimedOut);
  // The 5 s bound shows that the 300 ms timeout ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  request.timeout = 60s;
  // Passing the task to perform lets another thread cancel the blocking call. The cancel comes 100
  // ms in, far ahead of the 60 s timeout, so the result is kCancelled.
  HVURLTask task;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);  // let the request reach its wait first
    task.cancel();
  });
  start = std::chrono::steady_clock::now();
  r = HVURLSession::perform(request, &task);
  canceller.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, HVURLError::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // An unparsable URL fails as kFailed instead of waiting for a timeout.
  r = Get("not a url");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, HVURLError::kFailed);
}

// A program may end while requests still run on the pool: the first request set up libcurl and
// OpenSSL on a worker, and OpenSSL's exit-time teardown freed its tables under the workers.
TEST(URLSessionExit, ExitWhileRequestsRunOnThePoolIsClean) {
  // Repeated because whether exit races the workers depends on timing.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // A bare listener that never speaks TLS, so the handshakes stall. It is made before fork so
    // the child inherits it, and its backlog of 64 holds all 16 connections.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    // The socket was bound with port 0, so the kernel's chosen port is read back here.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HVURLRequest request;
      request.url = url;
      request.timeout = 30s;
      // Sixteen requests with no callback are queued on the pool.
      for (int i = 0; i < 16; ++i) HVURLSession::dataTask(request, nullptr);
      // Ends as soon as the first request is connected, while the others make their TLS state.
      int conn = accept(listener, nullptr, nullptr);
      // Exit code 3 marks a failed accept. std::exit runs exit-time teardown while the other
      // workers are still busy.
      std::exit(conn >= 0 ? 0 : 3);
    }
    // A worker that faults at exit can leave the child hung in the sanitizer's report lock.
    int status = 0;
    // Polls with WNOHANG for up to 30 s, because a blocking waitpid would hang along with a hung
    // child.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    pid_t waited = 0;
    while ((waited = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // A killed child is reaped so that status is filled in, and that status then fails the exit
    // check below.
    if (waited == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the child did not end";
    }
    close(listener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
