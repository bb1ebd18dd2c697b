// The embedded HTTP and JSON-RPC server against curl, and its extra ports beside a port that
// python's http.server already holds.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "core/net/hv_jsonrpc_server.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "tests/net/http_test_peer.h"

namespace {

using hvtest::WaitFor;

// Runs an HVJsonRpcServer with a "/ping" plain handler and one JSON-RPC method, and reaches it
// only through curl, as an outside client would.
class HttpServerIntegration : public ::testing::Test {
 protected:
  void SetUp() override { HV_ASSERT_PROGRAMS("curl"); }
  void Start(uint16_t low, uint16_t high) {
    // Port 0 lets the server pick its main port; low and high give the range of extra ports.
    server_ = std::make_unique<HVJsonRpcServer>("/api/v1/vpnservice", 0, low, high);
    server_->http_handler = [](HVHttpdTask* task, const uint8_t* body, size_t len) {
      // Returning 0 declines the request, and the server then answers 404, as the "/nothing" check
      // shows.
      if (task->uri.rfind("/ping", 0) != 0) return 0;
      std::string text = "pong " + std::string(reinterpret_cast<const char*>(body), len);
      evbuffer_add(task->body, text.data(), text.size());
      return 200;
    };
    server_->method_handler = [](const std::string& method, const HVJSON& params,
                                 HVJSONObject& result, HVJSONObject&) {
      // A negative return marks the method unknown, which the client sees as error -32601.
      if (method != "get_status") return -1;
      result["user"] = hv_json_get_str(params, "user", "");
      return 0;
    };
    server_->Start();
    // Start returns before the server listens, so the test waits until a port is published and the
    // loop is running.
    ASSERT_TRUE(WaitFor([&] { return server_->port != 0 && server_->IsRunning(); }));
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
  }
  std::string Base(uint16_t port = 0) {
    // port is atomic and is read with load().
    return "http://127.0.0.1:" + std::to_string(port != 0 ? port : server_->port.load());
  }
  std::string Rpc(const std::string& body) {
    return hvtest::RunOutput({"curl", "-s", "-H", "Content-Type: application/json", "--data-binary",
                              body, Base() + "/api/v1/vpnservice"});
  }
  std::unique_ptr<HVJsonRpcServer> server_;
};

TEST_F(HttpServerIntegration, CurlRequests) {
  Start(0, 0);
  // With no body the reply is "pong " with a trailing blank.
  EXPECT_EQ(hvtest::RunOutput({"curl", "-s", Base() + "/ping"}), "pong ");
  EXPECT_EQ(hvtest::RunOutput({"curl", "-s", "-d", "hello", Base() + "/ping"}), "pong hello");
  std::string head = hvtest::RunOutput({"curl", "-s", "-i", Base() + "/nothing"});
  EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
  // Ordinary replies carry the wildcard origin header.
  EXPECT_NE(head.find("Access-Control-Allow-Origin: *"), std::string::npos);

  // A browser's preflight.
  head = hvtest::RunOutput({"curl", "-s", "-i", "-X", "OPTIONS", "-H", "Origin: http://page.test",
                            "-H", "Access-Control-Request-Method: POST",
                            Base() + "/api/v1/vpnservice"});
  // The preflight is answered with 200 and a method list but without an origin header.
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Access-Control-Allow-Methods: GET, PUT, POST, DELETE, OPTIONS"),
            std::string::npos);
  EXPECT_EQ(head.find("Access-Control-Allow-Origin"), std::string::npos);

  // The reply's members come out sorted by name, with id echoed.
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","method":"get_status","params":{"user":"bo"},"id":7})"),
            R"({"id": 7, "jsonrpc": "2.0", "method": "get_status", "result": {"user": "bo"}})");
  struct {
    std::string body;
    int code;
  } errors[] = {{"{oops", -32700},
                {R"({"params":{}})", -32600},
                {R"({"method":"nope","params":{}})", -32601},
                {R"({"method":"get_status","params":"x"})", -32602}};
  // Each malformed call maps to its code: unparsable -32700, no method -32600, unknown method
  // -32601, params not an object -32602. Only the code is compared.
  for (const auto& e : errors) {
    std::string reply = Rpc(e.body);
    HVJSON json;
    std::string err;
    hv_json_parse(json, reply.c_str(), err);
    ASSERT_TRUE(err.empty()) << reply;
    EXPECT_EQ(hv_json_get_int(hv_json_get_obj(json, "error"), "code", 0), e.code) << e.body;
  }

  // JSONP through a GET with the call in "jsonbody".
  const std::string call = R"({"method":"get_status","params":{"user":"cb"},"id":"q"})";
  HVByteBuffer b64;
  // The call travels base64-encoded in the jsonbody parameter; -G makes curl put the
  // --data-urlencode pairs into the URL of a GET.
  hv_base64_encode(b64, call.data(), call.size());
  std::string jsonp = hvtest::RunOutput({"curl", "-s", "-i", "-G", "--data-urlencode",
                                         std::string("jsonbody=") + b64.CStr(), "--data-urlencode",
                                         "callback=jQuery_123", Base() + "/api/v1/vpnservice"});
  // A valid callback wraps the reply in a call and switches the content type.
  EXPECT_NE(jsonp.find("Content-type: application/javascript"), std::string::npos) << jsonp;
  EXPECT_NE(
      jsonp.find(
          R"(jQuery_123({"id": "q", "jsonrpc": "2.0", "method": "get_status", "result": {"user": "cb"}}))"),
      std::string::npos)
      << jsonp;
  jsonp = hvtest::RunOutput({"curl", "-s", "-G", "--data-urlencode",
                             std::string("jsonbody=") + b64.CStr(), "--data-urlencode",
                             "callback=alert(document.cookie)", Base() + "/api/v1/vpnservice"});
  // A callback that is not a plain name is dropped, so the body starts with the JSON object
  // itself.
  EXPECT_EQ(jsonp.rfind("{\"id\"", 0), 0u) << jsonp;
}

// The extra ports are fixed; the suite runs alone so that no other test's connection takes one
// of them as its source port meanwhile. A port that is held all the same (a lingering
// connection) is one the server must skip, so it is checked as taken rather than as served.
class HttpServerIntegrationSerial : public HttpServerIntegration {};

TEST_F(HttpServerIntegrationSerial, ExtraPortsBesideATakenOne) {
  // Ports 36000 to 36036 cover both ranges used below; if any already accepts connections, the
  // test is skipped rather than failed.
  for (int p = 36000; p <= 36036; ++p) {
    if (hvtest::PortAccepts(static_cast<uint16_t>(p))) GTEST_SKIP() << "port " << p << " in use";
  }
  // Python's server takes 36004, inside the first range, so the server has to skip that port.
  hvtest::Child python({"python3", "-m", "http.server", "36004", "--bind", "127.0.0.1"});
  ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(36004) || !python.Alive(); }, 10000));
  // Another program may have taken the port since the check above.
  if (!python.Alive()) GTEST_SKIP() << "port 36004 was taken meanwhile";
  // Flags indexed by port minus 36000 record which ports were free just before Start, since only
  // those can be expected to answer.
  std::vector<bool> free_port(37);
  for (int p = 36000; p <= 36009; ++p)
    free_port[p - 36000] = hvtest::CanBind(static_cast<uint16_t>(p));
  Start(36000, 36009);
  int served = 0;
  for (int p = 36000; p <= 36009; ++p) {
    std::string reply =
        hvtest::RunOutput({"curl", "-s", "-i", Base(static_cast<uint16_t>(p)) + "/ping"});
    // 36004 still answers with python's "SimpleHTTP" reply, so the range did not take it over.
    if (p == 36004) {
      EXPECT_NE(reply.find("SimpleHTTP"), std::string::npos) << reply;  // still python's
    } else if (free_port[p - 36000]) {
      EXPECT_NE(reply.find("pong"), std::string::npos) << p << ": " << reply;
      ++served;
    }
  }
  EXPECT_GT(served, 0);
  // Nothing listens past the top of the range.
  EXPECT_FALSE(hvtest::PortAccepts(36010));
  server_->Stop();
  // Stop does not wait for the ports to close, so the test waits until 36000 stops accepting
  // before replacing the server.
  ASSERT_TRUE(WaitFor([&] { return !hvtest::PortAccepts(36000); }));
  server_.reset();

  // A range of 100 binds only the first 17 ports.
  for (int p = 36020; p <= 36036; ++p)
    free_port[p - 36000] = hvtest::CanBind(static_cast<uint16_t>(p));
  // The range asks for 100 ports, but only 36020 to 36036 are checked and 36037 must stay closed.
  Start(36020, 36119);
  for (int p = 36020; p <= 36036; ++p) {
    if (free_port[p - 36000]) {
      // Extra ports may open after the main one, so each is waited for.
      EXPECT_TRUE(WaitFor([&] { return hvtest::PortAccepts(static_cast<uint16_t>(p)); })) << p;
    }
  }
  EXPECT_FALSE(hvtest::PortAccepts(36037));
}

// Counts the process's open descriptors by listing /proc/self/fd; the descriptor opened for the
// listing shows up in it too.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// 1,100 slow clients against a process limited to 1,024 descriptors: the server keeps its
// connections under its cap and another client is still answered within 100 ms.
TEST_F(HttpServerIntegrationSerial, SlowClientFloodLeavesRoomForOthers) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers only the soft limit, and never above its current value.
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_cur);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Start(0, 0);
  int out = -1;
  // The script opens 1100 connections to the server's port and prints "ready" on its standard
  // output, which the test reads through out.
  const pid_t flood = hvtest::Spawn({"python3", hvtest::SourceDir() + "/tests/net/slowloris.py",
                                     std::to_string(server_->port.load()), "1100"},
                                    &out, hvtest::Stderr::kInherit);
  ASSERT_GT(flood, 0);
  std::string ready;
  char c = 0;
  // Reads one byte at a time up to the newline, each read guarded by a 60-second poll so that a
  // stuck script fails the test.
  while (c != '\n') {
    pollfd p{out, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    ASSERT_EQ(read(out, &c, 1), 1);
    ready += c;
  }
  EXPECT_EQ(ready, "ready\n");
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = hvtest::Exchange(
        server_->port, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(reply.find("pong"), std::string::npos) << reply;
    EXPECT_LT(elapsed, std::chrono::milliseconds(100)) << i;
    // Open descriptors stay under 320 (256 plus 64 of headroom) even though 1100 clients connect.
    EXPECT_LT(OpenDescriptors(), 256u + 64u);
  }
  hvtest::Stop(flood);
  close(out);
  // TearDown is called by hand so the server's sockets are closed before the old limit is
  // restored; the framework's later TearDown finds server_ empty.
  TearDown();
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(HttpServerIntegration, HundredConcurrentClients) {
  Start(0, 0);
  // curl's parallel mode keeps 100 connections open at once.
  std::vector<std::string> argv = {"curl", "-s", "--no-progress-meter", "-Z", "--parallel-max",
                                   "100",  "-w", "%{http_code}\\n"};
  // 300 URLs, made distinct by their query strings; -w prints each status code on its own line.
  for (int i = 0; i < 300; ++i) argv.push_back(Base() + "/ping?i=" + std::to_string(i));
  std::string codes = hvtest::RunOutput(argv);
  size_t ok = 0, pos = 0;
  // Counts "200\n" occurrences, moving past each match, and all 300 must be found.
  while ((pos = codes.find("200\n", pos)) != std::string::npos) {
    ++ok;
    pos += 4;
  }
  EXPECT_EQ(ok, 300u) << codes;
}

}  // namespace
