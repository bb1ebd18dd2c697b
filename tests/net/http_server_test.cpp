/*
 * Drives the embedded HTTP server and its JSON-RPC layer over raw loopback sockets, so exact
 * request bytes, framing, timing and connection order are under the test's control. The HttpServer
 * fixture installs a plain handler that echoes the uri, the decoded q parameter, the body and the
 * user agent, and a method handler with get_status and fail. Tests either use that handler or
 * replace it after StartServer. HttpServerLimits tests set time-outs, the connection cap, workers
 * and the queue through HVSettings before StartServer, and its TearDown removes them so later
 * tests get the defaults.
 */
#include <event2/buffer.h>
#include <event2/http.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/hv_http_server.h"
#include "core/net/hv_jsonrpc_server.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "tests/net/http_test_peer.h"

namespace {

using hvtest::Exchange;
using hvtest::WaitFor;

// Returns what follows the first blank line, or "" when the reply has no complete head.
std::string Body(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// Builds a complete request with a Content-Length and Connection: close, so the server ends the
// connection after replying.
std::string Post(uint16_t port, const std::string& uri, const std::string& body) {
  return Exchange(port, "POST " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string Get(uint16_t port, const std::string& uri) {
  return Exchange(port, "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

class HttpServer : public ::testing::Test {
 protected:
  void StartServer(uint16_t low = 0, uint16_t high = 0) {
    server_ = std::make_unique<HVJsonRpcServer>("/api/v1/vpnservice", 0, low, high);
    // Echoes "uri|q|body", plus "|user-agent" when that header is present, so tests see what the
    // server decoded, with "-" when q is absent. http_calls_ lets tests prove that a request never
    // reached the handler.
    server_->http_handler = [this](HVHttpdTask* task, const uint8_t* body, size_t len) {
      ++http_calls_;
      // Declining "/missing" with 0 makes the server answer 404.
      if (task->uri == "/missing") return 0;
      std::string text = task->uri + "|" + hv_httpd_get_param(&task->query, "q", "-") + "|" +
                         std::string(reinterpret_cast<const char*>(body), len);
      if (const char* ua = task->GetRequestHeader("user-agent")) text += std::string("|") + ua;
      task->SetHeader("X-Test", "yes");
      evbuffer_add(task->body, text.data(), text.size());
      return 200;
    };
    server_->method_handler = [](const std::string& method, const HVJSON& params,
                                 HVJSONObject& result, HVJSONObject& error) {
      if (method == "get_status") {
        result["state"] = "idle";
        result["echo"] = params;
        return 0;
      }
      // fail fills both error and result, yet the reply shows only the error and an empty result:
      // once error has members the result is dropped.
      if (method == "fail") {
        error["detail"] = "nope";
        result["lost"] = 1;
        return 0;
      }
      return -1;
    };
    server_->Start();
    ASSERT_TRUE(WaitFor([&] { return server_->port != 0 && server_->IsRunning(); }));
    port_ = server_->port;
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
  }

  std::unique_ptr<HVJsonRpcServer> server_;
  std::atomic<int> http_calls_{0};
  uint16_t port_ = 0;
};

TEST_F(HttpServer, PlainHandlerAndCors) {
  StartServer();
  // The uri keeps the raw query, while q is decoded, with both "%20" and "+" becoming blanks.
  std::string r = Post(port_, "/echo?q=a%20b+c", "hello");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(r.find("X-Test: yes\r\n"), std::string::npos);
  EXPECT_EQ(Body(r), "/echo?q=a%20b+c|a b c|hello");

  r = Get(port_, "/missing");
  EXPECT_EQ(r.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r;

  // A query libevent cannot parse leaves the parameters empty; the request is still handled.
  r = Get(port_, "/echo?=x");
  // q falls back to "-" and the body is empty.
  EXPECT_EQ(Body(r), "/echo?=x|-|");

  const int before = http_calls_;
  // OPTIONS is answered before the handler, so http_calls_ must not change.
  r = Exchange(port_, "OPTIONS /anything HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Access-Control-Allow-Methods: GET, PUT, POST, DELETE, OPTIONS\r\n"),
            std::string::npos);
  EXPECT_NE(r.find("Access-Control-Max-Age: 1000\r\n"), std::string::npos);
  EXPECT_NE(r.find("Access-Control-Allow-Headers: Content-Type, Authorization, X-Requested-With"),
            std::string::npos);
  EXPECT_EQ(r.find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_EQ(http_calls_, before);
}

TEST_F(HttpServer, OversizedRequestsAreRefused) {
  StartServer();
  const int before = http_calls_;
  // Only a head announcing 20000000 bytes is sent, so the 413 comes from the declared length
  // without waiting for any body.
  std::string r =
      Exchange(port_, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r;
  // A 70000-byte header is refused too, though the status is not fixed here, and neither request
  // reaches the handler.
  r = Exchange(port_,
               "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n");
  EXPECT_EQ(r.find("200 OK"), std::string::npos) << r.substr(0, 100);
  EXPECT_EQ(http_calls_, before);
}

TEST_F(HttpServer, NoHandlerAnswers404) {
  // Built directly, so no http_handler is installed.
  HVHttpServer plain(0, 0, 0);
  plain.Start();
  ASSERT_TRUE(WaitFor([&] { return plain.port != 0 && plain.IsRunning(); }));
  std::string r = Get(plain.port, "/x");
  EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u) << r;
  plain.Stop();
}

TEST_F(HttpServer, JsonRpcResponses) {
  StartServer();
  const std::string prefix = "/api/v1/vpnservice";
  struct {
    std::string body;
    std::string json;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"get_status","params":{"a":1},"id":7})",
       R"({"id": 7, "jsonrpc": "2.0", "method": "get_status", "result": {"echo": {"a": 1}, "state": "idle"}})"},
      {R"({"jsonrpc":"2.0","method":"get_status","id":"x"})",
       R"({"error": {"code": -32602, "message": "Invalid params: The params must be an json object"}, "id": "x", "jsonrpc": "2.0", "method": "get_status", "result": {}})"},
      {R"({"method":"get_status","params":[1],"id":null})",
       R"({"error": {"code": -32602, "message": "Invalid params: The params must be an json object"}, "jsonrpc": "2.0", "method": "get_status", "result": {}})"},
      {R"({"method":"nosuch","params":{}})",
       R"({"error": {"code": -32601, "message": "Method not found"}, "jsonrpc": "2.0", "method": "nosuch", "result": {}})"},
      {R"([{"method":"get_status","params":{}}])",
       R"({"error": {"code": -32600, "message": "Invalid Request"}, "jsonrpc": "2.0", "method": "", "result": {}})"},
      {R"({"method":"fail","params":{}})",
       R"({"error": {"detail": "nope"}, "jsonrpc": "2.0", "method": "fail", "result": {}})"},
  };
  // Every reply, error or not, is JSON with this content type, compared exactly with members
  // sorted by name. Missing params or an array count as invalid params, a null id is left out, a
  // top-level array is an invalid request with an empty method, and jsonrpc is added even when the
  // call lacks it.
  for (const auto& c : cases) {
    std::string r = Post(port_, prefix, c.body);
    EXPECT_NE(r.find("Content-type: application/json; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_EQ(Body(r), c.json) << c.body;
  }
  // A parse error still gets 200 under any path starting with the prefix, and its reply holds
  // exactly error, jsonrpc and result, with no method.
  std::string r = Post(port_, prefix + "/x", "this is not json");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u);
  HVJSON reply;
  std::string err;
  hv_json_parse(reply, Body(r).c_str(), err);
  ASSERT_TRUE(err.empty()) << Body(r);
  EXPECT_EQ(hv_json_get_int(reply["error"], "code", 0), -32700);
  EXPECT_FALSE(hv_json_get_str(reply["error"], "message", "").empty());
  EXPECT_EQ(reply.size(), 3u);  // error, jsonrpc, result
  EXPECT_EQ(hv_json_find(reply, "method"), nullptr);

  // Outside the prefix the plain handler answers.
  EXPECT_EQ(Body(Post(port_, "/api/v1/other", "b")), "/api/v1/other|-|b");
}

TEST_F(HttpServer, JsonBodyAndCallback) {
  StartServer();
  std::string call = R"({"method":"get_status","params":{},"id":1})";
  HVByteBuffer b64;
  // Base64 may contain '+', '/' and '=', so the text is URL-encoded again for the query.
  hv_base64_encode(b64, call.data(), call.size());
  HVByteBuffer enc;
  std::string q = hv_url_encode(enc, b64.CStr());
  const std::string expected =
      R"({"id": 1, "jsonrpc": "2.0", "method": "get_status", "result": {"echo": {}, "state": "idle"}})";

  // Dots and dollar signs are allowed in a callback name.
  std::string r = Get(port_, "/api/v1/vpnservice?jsonbody=" + q + "&callback=cb_1.$x");
  EXPECT_NE(r.find("Content-type: application/javascript\r\n"), std::string::npos) << r;
  EXPECT_EQ(Body(r), "cb_1.$x(" + expected + ")");

  // A callback that is not a plain name is dropped: the reply is plain JSON.
  for (const std::string& cb :
       std::vector<std::string>{"alert(1)//", std::string(65, 'a'), "a%0D%0Ab", "%3Cscript%3E"}) {
    r = Get(port_, "/api/v1/vpnservice?jsonbody=" + q + "&callback=" + cb);
    EXPECT_NE(r.find("Content-type: application/json; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_EQ(Body(r), expected) << cb;
  }
  // jsonbody counts only for GET; a POST is read from its body.
  r = Post(port_, "/api/v1/vpnservice?jsonbody=" + q, R"({"method":"nosuch","params":{}})");
  // -32601 comes from the body's unknown method, so the jsonbody query was not used.
  EXPECT_NE(Body(r).find("-32601"), std::string::npos);
}

// Lines may be logged from server threads while the test reads them, so all access takes this
// mutex.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;
// Log callback that keeps every line for searching afterwards.
int CaptureLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  g_lines.emplace_back(line);
  return 0;
}

// Every 8-character piece of text (the whole text when it is shorter).
std::vector<std::string> Pieces(const std::string& text) {
  if (text.size() <= 8) return {text};
  std::vector<std::string> pieces;
  // Searching every 8-character window means no fragment of a secret that long may appear, not
  // just the whole value.
  for (size_t i = 0; i + 8 <= text.size(); ++i) pieces.push_back(text.substr(i, 8));
  return pieces;
}

TEST_F(HttpServer, CallsAreLoggedWithoutTheirValues) {
  StartServer();
  const int old_level = g_hv_log_level;
  // TRACE makes the server log each call it receives; both globals are restored before the lines
  // are checked.
  g_hv_log_level = HV_LOG_TRACE;
  g_hv_log_callback = &CaptureLine;
  // Secrets under names that do not say so, and in every JSON type.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"Password", "\"hunter2-pw\""},
      {"otp", "\"913377\""},
      {"sms", "246810"},
      {"pwd", "\"Pwd-Value-42\""},
      {"credential", "{\"user\": \"u\", \"pass\": \"Cred-Value-9\"}"},
      {"cookie", "\"SESSIONID=Cookie-Value-77\""},
      {"key", "[\"Key-Value-0123\"]"},
      {"login_json", "\"eyJQYXNzd29yZCI6ICJ4In0=\""},
      {"otp_uri", "\"otpauth://totp/a?secret=JBFHX9CSUMMI2IFV&issuer=x\""},
      {"PIN", "1234"},
  };
  // Each secret is the only member of a login call's params; login has no handler, but the call is
  // logged on receipt.
  for (const auto& [name, value] : secrets) {
    Post(port_, "/api/v1/vpnservice",
         R"({"jsonrpc":"2.0","method":"login","id":3,"params":{")" + name + "\":" + value + "}}");
  }
  Post(port_, "/api/v1/vpnservice", "not json: Plain-Secret-55");
  Post(port_, "/api/v1/vpnservice",
       R"({"jsonrpc":"2.0","method":"get_status","id":"q1","params":{"user":"bob"}})");
  g_hv_log_callback = nullptr;
  g_hv_log_level = old_level;

  std::lock_guard<std::mutex> lock(g_lines_mu);
  std::string all;
  for (const auto& line : g_lines) all += line + "\n";
  std::vector<std::string> values = {
      "hunter2-pw",       "913377",          "246810",         "Pwd-Value-42",
      "Cred-Value-9",     "Cookie-Value-77", "Key-Value-0123", "eyJQYXNzd29yZCI6ICJ4In0=",
      "JBFHX9CSUMMI2IFV", "Plain-Secret-55"};
  for (const auto& value : values) {
    for (const auto& piece : Pieces(value)) EXPECT_EQ(all.find(piece), std::string::npos) << piece;
  }
  // "1234" is shorter than a piece, so it is searched together with a leading colon, the form it
  // would take as a JSON member.
  EXPECT_EQ(all.find(":1234"), std::string::npos);
  // The method, the id and the member names stay, with the lengths of the values.
  EXPECT_NE(
      all.find(
          R"([jsonrpc] Received calling: {"id": 3, "jsonrpc": "2.0", "method": "login", "params": {"otp_uri": <49>}})"),
      std::string::npos)
      << all;
  // Nested objects keep their member names and mask each value: "Cred-Value-9" becomes <12> and
  // "u" becomes <1>.
  EXPECT_NE(all.find(R"("params": {"credential": {"pass": <12>, "user": <1>}}})"),
            std::string::npos);
  EXPECT_NE(all.find(R"("params": {"PIN": <4>}})"), std::string::npos);
  // A body that is not JSON is logged by size only: "not json: Plain-Secret-55" is 25 bytes.
  EXPECT_NE(all.find(R"([jsonrpc] Received calling: <25 bytes, not JSON>)"), std::string::npos);
  EXPECT_NE(
      all.find(
          R"({"id": "q1", "jsonrpc": "2.0", "method": "get_status", "params": {"user": <3>}})"),
      std::string::npos);
  // Clears the captured lines so that a repeated run starts empty.
  g_lines.clear();
}

TEST_F(HttpServer, ClientThatGoesAwayDoesNotHurtTheServer) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  StartServer();
  // Replaced after StartServer: each "/slow" request blocks its handler until release is set and
  // counts itself in entered.
  server_->http_handler = [&](HVHttpdTask* task, const uint8_t*, size_t) {
    if (task->uri == "/slow") {
      ++entered;
      WaitFor([&] { return release.load(); });
    }
    evbuffer_add_printf(task->body, "done");
    return 200;
  };
  // Several clients hang up while their handlers still run.
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    int fd = hvtest::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    hvtest::SendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  // All five handlers are running before the clients hang up, so the closes hit requests in
  // flight.
  ASSERT_TRUE(WaitFor([&] { return entered == 5; }));
  for (int fd : fds) close(fd);
  // Let the server notice the closed connections before the replies are ready.
  EXPECT_EQ(Body(Get(port_, "/fast")), "done");
  release = true;
  // After release the replies for the gone clients have nowhere to go, and later requests are
  // still answered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Body(Get(port_, "/fast")), "done");

  // The server goes down while handlers of gone clients still run.
  release = false;
  entered = 0;
  fds.clear();
  for (int i = 0; i < 3; ++i) {
    int fd = hvtest::ConnectLoopback(port_);
    hvtest::SendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return entered == 3; }));
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(Body(Get(port_, "/fast")), "done");
  // Stop comes while three slow handlers still block: two whose clients are gone and one still
  // connected.
  server_->Stop();
  HVJsonRpcServer* raw = server_.get();
  // The releaser unblocks the handlers only after the loop has stopped, so the reset below has to
  // wait for handlers that are still blocked when it starts.
  std::thread releaser([&] {
    // The object lives until the handlers return, which is after this.
    WaitFor([&] { return !raw->IsRunning(); });
    release = true;
  });
  server_.reset();  // waits for the handlers, then frees every request
  releaser.join();
  // The last client's socket is closed only after the server is gone.
  close(fds[2]);
}

TEST_F(HttpServer, ConcurrentRequestsRunOnTheirOwnWorkers) {
  StartServer();
  std::atomic<int> inside{0}, peak{0};
  server_->http_handler = [&](HVHttpdTask* task, const uint8_t*, size_t) {
    // A compare-and-swap loop records the highest number of handlers inside at once.
    int now = ++inside;
    int p = peak;
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Each handler holds its worker until eight are inside together, or for 2 s at most, so a peak
    // of 8 shows that eight ran in parallel.
    WaitFor([&] { return peak >= 8; }, 2000);
    --inside;
    evbuffer_add(task->body, "ok", 2);
    return 200;
  };
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      if (Body(Get(port_, "/x")) == "ok") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(peak, 8);
}

// Milliseconds until the server closes fd, while `during` runs every 100 ms (a slow client's
// trickle); -1 when it stays open for 5 s.
int64_t MillisUntilClosed(int fd, const std::function<void()>& during = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A read of 0 or an error means the server closed the connection; any data that arrives is
    // drained and ignored.
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      if (recv(fd, buf, sizeof(buf), 0) <= 0) break;
    }
    // Gives up and returns -1 after 15 seconds.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(15)) return -1;
    // during runs once per pass, about every 100 ms while nothing arrives.
    if (during) during();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

class HttpServerLimits : public HttpServer {
 protected:
  // The base TearDown stops the server first; then every setting these tests may change is removed
  // so later tests start from the defaults.
  void TearDown() override {
    HttpServer::TearDown();
    for (const char* key :
         {kHVSettingHttpdIdleTimeout, kHVSettingHttpdRequestTimeout, kHVSettingHttpdMaxConnections,
          kHVSettingHttpdWorkers, kHVSettingHttpdQueue}) {
      HVSettings::Remove(key);
    }
  }
};

// Far above the time-outs below, so that a loaded machine (or ThreadSanitizer) cannot fail it;
// the lower bounds are what shows the deadlines.
constexpr int64_t kCloseBoundMs = 10000;

TEST_F(HttpServerLimits, IdleAndSlowClientsAreClosedOnTime) {
  // Settings are given as strings in seconds: 0.4 s idle and 0.6 s per request.
  HVSettings::SetString(kHVSettingHttpdIdleTimeout, "0.4");
  HVSettings::SetString(kHVSettingHttpdRequestTimeout, "0.6");
  StartServer();
  // Silent from the start: the idle time-out.
  int fd = hvtest::ConnectLoopback(port_);
  int64_t ms = MillisUntilClosed(fd);
  // At least 300 ms, a little under the 0.4 s idle time-out to allow for timer slack.
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, kCloseBoundMs);
  close(fd);
  // Half a head, then a byte every 100 ms: the request's deadline runs from its first byte.
  fd = hvtest::ConnectLoopback(port_);
  hvtest::SendAll(fd, "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  ms = MillisUntilClosed(fd, [&] { send(fd, "a", 1, MSG_NOSIGNAL); });
  // The trickle never leaves the connection idle for 0.4 s, so a close after at least 500 ms comes
  // from the 0.6 s request deadline.
  EXPECT_GE(ms, 500);
  EXPECT_LT(ms, kCloseBoundMs);
  close(fd);
  // A body that never ends is bounded the same way.
  fd = hvtest::ConnectLoopback(port_);
  hvtest::SendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  ms = MillisUntilClosed(fd, [&] { send(fd, "a", 1, MSG_NOSIGNAL); });
  EXPECT_GE(ms, 500);
  EXPECT_LT(ms, kCloseBoundMs);
  close(fd);
  // After a reply on a kept-alive connection, the idle time-out again.
  fd = hvtest::ConnectLoopback(port_);
  hvtest::SendAll(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[4096];
  // Reads the reply first, so the wait that follows measures only the idle time after it.
  ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
  ms = MillisUntilClosed(fd);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, kCloseBoundMs);
  close(fd);
}

// Two readers of one request must never disagree on where its body ends.
TEST_F(HttpServer, AmbiguousFramingIsRefused) {
  StartServer();
  struct {
    const char* head;
    const char* status;
  } cases[] = {
      {"Content-Length: 3\r\nContent-Length: 3\r\n", "400"},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", "400"},
      {"Content-Length: 3, 3\r\n", "400"},
      {"Content-Length: +3\r\n", "400"},
      {"Content-Length : 3\r\n", "400"},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"Transfer-Encoding: gzip, chunked\r\n", "501"},
      {"X-Folded: a\r\n b\r\n", "400"},
  };
  const int before = http_calls_;
  for (const auto& c : cases) {
    const std::string r = Exchange(
        port_, std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + c.head + "\r\nabc0\r\n\r\n");
    // Duplicate or conflicting length and coding headers, a signed or padded length and a folded
    // header line get 400, and a coding before chunked gets 501. Every refusal carries Connection:
    // close.
    EXPECT_EQ(r.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.head << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(http_calls_, before);
  // A chunked body arriving whole is read as such.
  const std::string r =
      Exchange(port_,
               "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
               "Connection: close\r\n\r\n4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\nTrailer: t\r\n\r\n");
  // The chunk extension and the trailer are accepted, and the chunks join to "abcdefg".
  EXPECT_EQ(Body(r),
            "/echo|-|abcd"
            "efg");
}

TEST_F(HttpServer, KeepAlivePipeliningAndContinue) {
  StartServer();
  int fd = hvtest::ConnectLoopback(port_);
  // Three pipelined requests go out in one write, and their replies must come back in request
  // order.
  hvtest::SendAll(fd,
                  "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                  "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
                  "GET /three HTTP/1.0\r\n\r\n");
  const std::string all = hvtest::ReadToClose(fd);  // HTTP/1.0 without keep-alive closes
  close(fd);
  const size_t one = all.find("/one|-|");
  const size_t two = all.find("/two|-|hi");
  // The third reply answers with HTTP/1.0, the version of its request.
  const size_t three = all.find("HTTP/1.0 200 OK\r\n");
  EXPECT_NE(one, std::string::npos) << all;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_NE(all.find("/three|-|"), std::string::npos);
  // A client that waits for "100 Continue" gets it, then its answer.
  fd = hvtest::ConnectLoopback(port_);
  hvtest::SendAll(fd,
                  "POST /four HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  "Content-Length: 4\r\nConnection: close\r\n\r\n");
  char buf[64] = {};
  // The interim reply comes before any body is sent, and only then does the client send its four
  // bytes.
  ASSERT_GT(recv(fd, buf, sizeof(buf) - 1, 0), 0);
  EXPECT_STREQ(buf, "HTTP/1.1 100 Continue\r\n\r\n");
  hvtest::SendAll(fd, "body");
  EXPECT_EQ(Body(hvtest::ReadToClose(fd)), "/four|-|body");
  close(fd);
}

// At most the configured workers run handlers; further requests wait in the queue, and one
// beyond it is answered 503 at once.
TEST_F(HttpServerLimits, BoundedWorkersQueueThenRefuse) {
  // Two workers and a queue of one request.
  HVSettings::SetString(kHVSettingHttpdWorkers, "2");
  HVSettings::SetString(kHVSettingHttpdQueue, "1");
  StartServer();
  std::atomic<bool> release{false};
  std::atomic<int> inside{0}, peak{0}, done{0};
  server_->http_handler = [&](HVHttpdTask* task, const uint8_t*, size_t) {
    const int now = ++inside;
    int p = peak;
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    WaitFor([&] { return release.load(); }, 30000);
    --inside;
    ++done;
    evbuffer_add(task->body, "ok", 2);
    return 200;
  };
  // Four at once: two run, one waits in the queue, and the fourth finds the queue full, whatever
  // order their connections are read in.
  std::vector<std::thread> clients;
  std::atomic<int> ok{0}, refused{0};
  std::string refusal;
  std::mutex refusal_mu;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      const std::string reply = Get(port_, "/slow");
      if (Body(reply) == "ok") {
        ++ok;
      } else if (reply.rfind("HTTP/1.1 503", 0) == 0) {
        std::lock_guard<std::mutex> lock(refusal_mu);
        refusal = reply;
        ++refused;
      }
    });
  }
  // Waits until two handlers run and one request has been refused, whichever client that was.
  ASSERT_TRUE(WaitFor([&] { return inside == 2 && refused == 1; }, 30000));
  {
    std::lock_guard<std::mutex> lock(refusal_mu);
    // The 503 asks the client to retry after 1 second.
    EXPECT_NE(refusal.find("Retry-After: 1\r\n"), std::string::npos);
  }
  release = true;
  for (auto& t : clients) t.join();
  // The queued request runs once a worker frees, so three succeed, and no more than two handlers
  // ever ran together.
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(peak, 2);
}

bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero-timeout poll returns 0 while nothing is readable; a connection closed by the server
  // would report readable.
  return poll(&p, 1, 0) == 0;
}

// At the cap the connection that has waited longest for a request is closed for a new one.
TEST_F(HttpServerLimits, ConnectionCapMakesRoomForNewClients) {
  // A cap of four connections.
  HVSettings::SetString(kHVSettingHttpdMaxConnections, "4");
  StartServer();
  std::vector<int> idle;
  // Four idle connections fill the cap; the "/probe" request between them makes sure each is taken
  // in before the next connects.
  for (int i = 0; i < 4; ++i) {
    idle.push_back(hvtest::ConnectLoopback(port_));
    // Each is taken in before the next comes, so that their order is known.
    if (i < 3) {
      ASSERT_EQ(Body(Get(port_, "/probe")), "/probe|-|");
    }
  }
  // A client with half a head keeps no better place.
  hvtest::SendAll(idle[2], "GET /half HTTP/1.1\r\n");
  std::vector<int> kept;
  for (int k = 0; k < 4; ++k) {
    kept.push_back(hvtest::ConnectLoopback(port_));
    // Each new client sends a full request and keeps its connection open after the reply.
    hvtest::SendAll(kept.back(), "GET /k HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[512];
    ASSERT_GT(recv(kept.back(), buf, sizeof(buf), 0), 0) << k;
    // Each new client is served while the longest-waiting connection, idle[k], is closed (recv
    // returns 0) and idle[k+1] stays open.
    EXPECT_EQ(recv(idle[k], buf, sizeof(buf), 0), 0) << k;
    if (k < 3) {
      EXPECT_TRUE(StillOpen(idle[k + 1])) << k;
    }
  }
  // The kept-alive ones are now the longest waiting.
  EXPECT_EQ(Body(Get(port_, "/x")), "/x|-|");
  char buf[16];
  EXPECT_EQ(recv(kept[0], buf, sizeof(buf), 0), 0);
  EXPECT_TRUE(StillOpen(kept[1]));
  for (int fd : idle) close(fd);
  for (int fd : kept) close(fd);
}

TEST_F(HttpServer, StopStartAndLifecycle) {
  // Stop before the server runs does nothing; a destroyed idle server is fine.
  {
    HVHttpServer idle(0, 0, 0);
    // Stop on a server that never started returns, and the destructor then runs on it.
    idle.Stop();
  }
  StartServer();
  const uint16_t first = port_;
  server_->Stop();
  ASSERT_TRUE(WaitFor([&] { return !hvtest::PortAccepts(first); }));
  server_->Stop();  // after the loop was broken: nothing
  // A restart binds the port that was bound before.
  server_->Start();
  ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(first); }));
  // The restart reuses the port that was bound before.
  EXPECT_EQ(server_->port, first);
  EXPECT_EQ(Body(Post(port_, "/e", "1")), "/e|-|1");

  // A port that is taken leaves the server stopped.
  HVHttpServer clash(first, 0, 0);
  clash.Start();
  // A clash on the main port makes the server give up: Handle() returns to an empty pthread_t and
  // IsRunning is false.
  ASSERT_TRUE(WaitFor([&] { return clash.Handle() == pthread_t{}; }));
  EXPECT_FALSE(clash.IsRunning());

  // Destroying a running server stops it.
  server_.reset();
  // Resetting the running server closes its port without an explicit Stop.
  EXPECT_FALSE(hvtest::PortAccepts(first));
}

TEST_F(HttpServer, ExtraPortRangesThatBindNothing) {
  const uint16_t free_port = hvtest::FreePort();
  struct {
    uint16_t low, high;
  } cases[] = {{1024, free_port}, {free_port, static_cast<uint16_t>(free_port - 1)}};
  for (const auto& c : cases) {
    HVHttpServer s(0, c.low, c.high);
    s.Start();
    ASSERT_TRUE(WaitFor([&] { return s.port != 0 && s.IsRunning(); }));
    EXPECT_FALSE(hvtest::PortAccepts(free_port));
    s.Stop();
  }
}

}  // namespace
