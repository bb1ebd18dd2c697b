/*
 * Tests the HTTP client against loopback peers: a scripted in-process server that records each
 * request and writes a fixed reply in pieces, socket pairs for checking a request head on its own,
 * the project's JSON-RPC server, and child processes running a Python script server and an openssl
 * TLS server. The cases cover status and length checks, heads and bodies split across reads,
 * bodies ended by the connection, the 16 MiB body cap, request head and Host rules, multipart and
 * form uploads, downloads that replace their target only when complete, the data time-out and
 * certificate pinning.
 */
#include "core/net/ssl/hv_http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/hv_http_headers.h"
#include "core/net/hv_jsonrpc_server.h"
#include "core/runtime/hv_file.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/net/http_test_peer.h"
#include "tests/net/socket_tcp_test_util.h"

namespace {

using hvtest::WaitFor;

// A one-connection-at-a-time loopback server that records each request and answers with a
// scripted reply, written in pieces of `piece` bytes, then closes. `after_first`, when given,
// runs between the first piece and the rest.
class ScriptServer {
 public:
  // The default piece of 1 MiB is larger than every reply sent with it here, so such a reply goes
  // out in one send.
  explicit ScriptServer(std::string reply, size_t piece = 1 << 20,
                        std::function<void()> after_first = nullptr)
      : reply_(std::move(reply)), piece_(piece), after_first_(std::move(after_first)) {
    // Binds port 0 on loopback and reads back the port the kernel chose; the socket listens before
    // the thread starts, so a client may connect as soon as the constructor returns.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 8);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set first; shutdown then wakes an accept that is blocked, so Serve returns and the
  // join can finish.
  ~ScriptServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Copied under the lock because Serve writes last_ from its own thread.
  std::string last_request() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      // Reads until the head plus any announced body has arrived, or the client closes or fails.
      // need stays npos until the blank line is seen; a head ending at offset 100 with
      // "Content-Length: 7" gives need 100 + 4 + 7 = 111.
      while (need == std::string::npos || req.size() < need) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          // Only the exact spelling "Content-Length: " before the head end counts; without it the
          // request is taken to have no body.
          size_t cl = req.find("Content-Length: ");
          size_t body = cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0;
          need = end + 4 + body;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_ = req;
      }
      // Sends the reply in slices of piece_ bytes; the hook runs once, right after the first
      // slice, while the client is still reading.
      for (size_t off = 0; off < reply_.size(); off += piece_) {
        hvtest::SendAll(c, reply_.substr(off, piece_));
        if (off == 0 && after_first_) after_first_();
      }
      // Closing after each reply is what ends a body that has no length.
      close(c);
    }
  }

  std::string reply_;
  size_t piece_;
  std::function<void()> after_first_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

// The five body bytes come in the same read as the head, so they are already pending when Request
// returns; once Read hands them out, a further Read gives -1 because nothing remains.
TEST(HttpClient, BodyThatCameWithTheHeadIsReadWithoutTheSocket) {
  ScriptServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  HVHttpClient client;
  ASSERT_TRUE(client.Request(server.url("/x").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(client.pending, 5u);
  EXPECT_EQ(client.remaining, 5u);
  char out[100];
  EXPECT_EQ(client.Read(out, sizeof(out)), 5);
  EXPECT_EQ(std::string(out, 5), "hello");
  EXPECT_EQ(client.Read(out, sizeof(out)), -1);
  std::string req = server.last_request();
  // rfind at position 0 checks that the request line is a prefix of the request.
  EXPECT_EQ(req.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(req.find("\r\nUser-Agent: " + std::string(kHVHttpUserAgent) + "\r\n"),
            std::string::npos);
  EXPECT_NE(req.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST(HttpClient, StatusAndLengthRules) {
  {
    ScriptServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!");
    HVHttpClient client;
    // A non-200 status fails Request, leaves status 0 and no socket, and Fetch then leaves the
    // output buffer untouched.
    EXPECT_FALSE(client.Request(server.url("/").c_str(), nullptr, 0, nullptr));
    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(client.socket, nullptr);
    HVByteBuffer out;
    out.AssignString("keep");
    EXPECT_FALSE(client.Fetch(out, server.url("/").c_str(), nullptr, 0, nullptr));
    EXPECT_STREQ(out.CStr(), "keep");
  }
  {
    // Any spelling of the header counts.
    ScriptServer server("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello");
    HVByteBuffer out;
    HVHttpClient client;
    ASSERT_TRUE(client.Fetch(out, server.url("/").c_str(), nullptr, 0, nullptr));
    EXPECT_EQ(std::string(out.CStr(), out.Length()), "hello");
  }
  {
    // The declared 20000000 bytes stay in content_length, but remaining is cut to the 16 MiB cap
    // of 16777216.
    ScriptServer server("HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\nabc");
    HVHttpClient client;
    ASSERT_TRUE(client.Request(server.url("/").c_str(), nullptr, 0, nullptr));
    EXPECT_EQ(client.content_length, 20000000u);
    EXPECT_EQ(client.remaining, 16777216u);
  }
  {
    // A body shorter than announced is a failure, not a short success.
    ScriptServer server("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly part", 3);
    HVByteBuffer out;
    HVHttpClient client;
    EXPECT_FALSE(client.Fetch(out, server.url("/").c_str(), nullptr, 0, nullptr));
  }
  // Each must fail: a status line with no line end, a bare version, a non-HTTP greeting, and a
  // success status other than 200.
  for (const char* bad :
       {"HTTP/1.1 200 OK", "HTTP/1.1", "SSH-2.0-x\r\n\r\n", "HTTP/1.1 201 Created\r\n\r\n"}) {
    ScriptServer server(bad);
    HVHttpClient client;
    EXPECT_FALSE(client.Request(server.url("/").c_str(), nullptr, 0, nullptr)) << bad;
  }
  HVHttpClient client;
  // Nothing listens on a free port, so the connect fails; the URL also has no path.
  EXPECT_FALSE(client.Request(("http://127.0.0.1:" + std::to_string(hvtest::FreePort())).c_str(),
                              nullptr, 0, nullptr));
}

TEST(HttpClient, HeadSplitAcrossReadsAndBodyWithoutLength) {
  // A 300-byte header line sent 5 bytes at a time makes the client join the head across many reads
  // before the body starts.
  ScriptServer split("HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'h') +
                         "\r\nContent-Length: 26\r\n\r\nabcdefghijklmnopqrstuvwxyz",
                     5);
  HVByteBuffer out;
  HVHttpClient client;
  ASSERT_TRUE(client.Fetch(out, split.url("/").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(std::string(out.CStr(), out.Length()), "abcdefghijklmnopqrstuvwxyz");

  // A status line cut into pieces shorter than "HTTP/1" is still read.
  ScriptServer tiny("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1);
  HVByteBuffer out1;
  ASSERT_TRUE(client.Fetch(out1, tiny.url("/").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(std::string(out1.CStr(), out1.Length()), "ok");

  // Without a length the body ends with the connection.
  ScriptServer close_delimited("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 4);
  // Both the text helper and Fetch must read until the server closes.
  EXPECT_EQ(hv_http_get_text(close_delimited.url("/").c_str()), "to the end");
  HVByteBuffer out2;
  ASSERT_TRUE(client.Fetch(out2, close_delimited.url("/").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(std::string(out2.CStr(), out2.Length()), "to the end");
}

TEST(HttpClient, RequestHeadsAndHostRules) {
  ScriptServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  HVHttpClient client;
  // A body pointer with length 0 is still a POST.
  const char empty[1] = {0};
  // The last argument replaces the Host name while the URL's port is kept.
  ASSERT_TRUE(client.Request(server.url("/p?a=1").c_str(), empty, 0, "example.test"));
  std::string req = server.last_request();
  EXPECT_EQ(req.rfind("POST /p?a=1 HTTP/1.1\r\n", 0), 0u);
  // An empty body still sends Content-Length 0 and the form content type.
  EXPECT_NE(req.find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nHost: example.test:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
  client.Close();

  // Host text from the URL host and port rules, written by WriteRequest.
  struct {
    // The scheme's default port (80 for http, 443 for https, scheme case ignored) is left out of
    // Host and any other port is appended; an IPv6 literal is bracketed, also when it comes from
    // the override.
    const char* url;
    const char* host;
    const char* expected;
  } cases[] = {
      {"http://h:80/x", nullptr, "Host: h\r\n"},
      {"https://h:8443/x", nullptr, "Host: h:8443\r\n"},
      {"HTTPS://h:443/x", nullptr, "Host: h\r\n"},
      {"http://[::1]:81/", nullptr, "Host: [::1]:81\r\n"},
      {"http://h/x", "::1", "Host: [::1]\r\n"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The client wraps one end of a socket pair, so WriteRequest is checked by reading the other
    // end, with no server.
    HVHttpClient pair_client(sv[0]);
    hv_http_request_parse_url(pair_client.request, c.url);
    ASSERT_TRUE(pair_client.WriteRequest(c.host, "GET", 0, nullptr));
    char buf[1024] = {};
    // One recv reads what WriteRequest sent; the last byte of the buffer stays zero so it can be
    // searched as text.
    recv(sv[1], buf, sizeof(buf) - 1, 0);
    EXPECT_NE(std::string(buf).find(c.expected), std::string::npos) << c.url << "\n" << buf;
    close(sv[1]);
  }
  // A path holding a line break never reaches the wire.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  HVHttpClient pair_client(sv[0]);
  hv_http_request_parse_url(pair_client.request, "http://h/a\r\nX-Evil: 1");
  EXPECT_FALSE(pair_client.WriteRequest(nullptr, "GET", 0, nullptr));
  close(sv[1]);
}

// The multipart body is checked byte for byte: one part per field, then the file part named by the
// path's last component, closed by the boundary with two trailing dashes.
TEST(HttpClient, UploadsMultipartAndReadsTheWholeReply) {
  const std::string reply_body(10000, 'r');
  ScriptServer server("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + reply_body, 1000);
  std::string dir = testing::TempDir();
  std::string path = dir + "/upload.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f << "0123456789";
  }
  std::map<std::string, std::string> fields = {{"f", "v"}};
  HVByteBuffer out;
  HVHttpClient client;
  ASSERT_TRUE(client.Upload(out, server.url("/up").c_str(), fields, "file", path.c_str()));
  EXPECT_EQ(std::string(out.CStr(), out.Length()), reply_body);

  std::string req = server.last_request();
  size_t head_end = req.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string body = req.substr(head_end + 4);
  size_t b = req.find("boundary=----WebKitFormBoundary");
  ASSERT_NE(b, std::string::npos);
  // The boundary starts 9 characters in, past "boundary=", and is 38 characters long: the
  // 22-character "----WebKitFormBoundary" prefix plus 16 more.
  std::string boundary = req.substr(b + 9, 22 + 16);
  const std::string expected_body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n" + "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n0123456789\r\n--" +
      boundary + "--\r\n";
  EXPECT_EQ(body, expected_body);
  // The tail is CR LF, "--", the 38-character boundary, "--" and CR LF: 2 + 2 + 38 + 2 + 2 = 46
  // characters.
  EXPECT_EQ("\r\n--" + boundary + "--\r\n", body.substr(body.size() - 46));
  EXPECT_NE(req.find("Content-Length: " + std::to_string(expected_body.size()) + "\r\n"),
            std::string::npos);
  // A multipart request must not carry the form content type as well.
  EXPECT_EQ(req.find("x-www-form-urlencoded"), std::string::npos);

  // Without a file the fields are form-encoded.
  std::map<std::string, std::string> form = {{"a", "x y&z"}, {"b", "1"}};
  ASSERT_TRUE(client.Upload(out, server.url("/form").c_str(), form, nullptr, nullptr));
  req = server.last_request();
  // A space becomes "+", an "&" inside a value becomes %26, keys come in map order, and every
  // pair, the last included, ends in "&".
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), "a=x+y%26z&b=1&");
}

TEST(HttpClient, FetchToFile) {
  ScriptServer server("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'd'),
                      3000);
  // The target already holds 11 bytes of other text, so a size of exactly 40000 shows it was not
  // appended to.
  std::string path = testing::TempDir() + "/fetched.bin";
  {
    std::ofstream f(path);
    f << "old content";
  }
  HVHttpClient client;
  ASSERT_TRUE(client.FetchToFile(path.c_str(), server.url("/").c_str(), nullptr, 0, nullptr));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 40000);

  ScriptServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\nshort");
  EXPECT_FALSE(client.FetchToFile(path.c_str(), short_body.url("/").c_str(), nullptr, 0, nullptr));

  // A path longer than 255 characters is used whole: the file named by its first 248
  // characters (what a cut "file://" text would name) is neither removed nor written.
  const std::string dir = testing::TempDir() + "/" + std::string(120, 'd');
  mkdir(dir.c_str(), 0700);
  const std::string long_path = dir + "/" + std::string(200, 'f');
  const std::string cut_path = long_path.substr(0, 248);
  {
    std::ofstream f(cut_path);
    f << "keep";
  }
  ScriptServer small("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(client.FetchToFile(long_path.c_str(), small.url("/").c_str(), nullptr, 0, nullptr));
  std::ifstream whole(long_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(whole), {}), "hello");
  std::ifstream cut(cut_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cut), {}), "keep");
  unlink(long_path.c_str());
  unlink(cut_path.c_str());
  rmdir(dir.c_str());
}

TEST(HttpClient, DownloadReplacesTheTargetOnlyWhenWhole) {
  char tmpl[] = "/tmp/hv_download.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string target = dir + "/download.bin";
  const std::string victim = dir + "/victim";
  hvtest::WriteFile(victim, "victim");
  hvtest::WriteFile(target, "old content");
  // The listing shows any temporary file the download creates beside the target.
  auto listing = [&] { return hvtest::RunOutput({"ls", "-A", dir}); };
  const std::string before = listing();
  // Once the first piece is on disk, a link to the victim takes the target's place.
  ScriptServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'd'), 3000, [&] {
        // Waits until the first piece shows on disk, as a new directory entry or a size other than
        // the 11 bytes of "old content", before swapping in the link.
        WaitFor([&] { return listing() != before || HVFile::FileSize(target.c_str()) != 11; });
        unlink(target.c_str());
        symlink(victim.c_str(), target.c_str());
      });
  HVHttpClient client;
  // Despite the swap, the result must be a regular 0600 file at the target path holding all 40000
  // bytes, and the victim must be unchanged.
  ASSERT_TRUE(client.FetchToFile(target.c_str(), server.url("/").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(hvtest::ReadFile(victim), "victim");
  EXPECT_EQ(hvtest::ReadFile(target), std::string(40000, 'd'));
  struct stat st {};
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A body that stops short leaves the earlier file whole and nothing beside it.
  ScriptServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\nshort");
  EXPECT_FALSE(
      client.FetchToFile(target.c_str(), short_body.url("/").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(hvtest::ReadFile(target), std::string(40000, 'd'));
  // Only the two original names remain, so no partial file is left beside the target.
  EXPECT_EQ(listing(), "download.bin\nvictim\n");
  hvtest::RunQuiet({"rm", "-rf", dir});
}

// A server that takes the request and never answers: the exchange gives up after the data
// time-out instead of waiting for ever.
TEST(HttpClient, SilentServerTimesOut) {
  hvtest::Listener silent;  // takes the request into its queue and never answers
  HVSettings::SetString(kHVSettingNetDataTimeout, "0.4");
  HVHttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/x";
  auto start = std::chrono::steady_clock::now();
  // The request has a body, so the client sends it and then waits for a head that never comes; the
  // 0.4-second data time-out bounds that wait.
  EXPECT_FALSE(client.Request(url.c_str(), "body", 4, nullptr));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(390));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  HVSettings::Remove(kHVSettingNetDataTimeout);
}

TEST(HttpClient, JsonRpcCallAgainstOurServer) {
  HVJsonRpcServer server("/rpc", 0, 0, 0);
  server.method_handler = [](const std::string& method, const HVJSON& params, HVJSONObject& result,
                             HVJSONObject&) {
    // Returning -1 for an unknown method makes the server answer with error code -32601, as
    // checked below.
    if (method != "add") return -1;
    result["sum"] = hv_json_get_int(params, "a", 0) + hv_json_get_int(params, "b", 0);
    return 0;
  };
  server.Start();
  // Started on port 0; the test polls until the server reports the port it got and that it runs.
  ASSERT_TRUE(WaitFor([&] { return server.port != 0 && server.IsRunning(); }));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/rpc";

  HVJSON reply;
  HVJSONObject params = {{"a", 2}, {"b", 3}};
  ASSERT_TRUE(hv_jsonrpc_call(url.c_str(), "add", params, reply));
  EXPECT_EQ(hv_json_get_int(hv_json_get_obj(reply, "result"), "sum", 0), 5);
  // An error reply from the server still counts as a successful call; only a failed exchange
  // returns false.
  ASSERT_TRUE(hv_jsonrpc_call(url.c_str(), "nope", params, reply));
  EXPECT_EQ(hv_json_get_int(hv_json_get_obj(reply, "error"), "code", 0), -32601);

  // With no server, the call fails and fills reply with a server error whose code -32000 is dumped
  // as text.
  EXPECT_FALSE(hv_jsonrpc_call(("http://127.0.0.1:" + std::to_string(hvtest::FreePort())).c_str(),
                               "add", params, reply));
  EXPECT_EQ(hv_json_dump(reply), R"({"error": {"code": "-32000", "message": "Server error"}})");

  // Fire and forget: the worker's POST reaches the server.
  std::atomic<int> posted{0};
  // Replaced while the server runs; it counts only a request to /async whose body is "ping".
  server.http_handler = [&](HVHttpdTask* task, const uint8_t* body, size_t len) {
    if (task->uri == "/async" && std::string(reinterpret_cast<const char*>(body), len) == "ping") {
      ++posted;
    }
    return 200;
  };
  const std::string async_url = "http://127.0.0.1:" + std::to_string(server.port) + "/async";
  // The post returns at once, so the test polls until the handler has seen the body.
  hv_http_post_async(async_url.c_str(), "ping", 4);
  EXPECT_TRUE(WaitFor([&] { return posted == 1; }));
  server.Stop();
}

// ---- real peers ---------------------------------------------------------------------------------

class HttpClientIntegration : public ::testing::Test {
 protected:
  // Runs the Python script server on a free port and waits up to 10 seconds until it accepts
  // connections.
  void SetUp() override {
    port_ = hvtest::FreePort();
    server_ = std::make_unique<hvtest::Child>(std::vector<std::string>{
        "python3", hvtest::SourceDir() + "/tests/net_ssl/http_script_server.py",
        std::to_string(port_)});
    ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(port_); }, 10000));
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  uint16_t port_ = 0;
  std::unique_ptr<hvtest::Child> server_;
};

TEST_F(HttpClientIntegration, ScriptedPythonServer) {
  HVHttpClient client;
  HVByteBuffer out;
  ASSERT_TRUE(client.Fetch(out, Url("/lower").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(std::string(out.CStr(), out.Length()), "lower!");
  ASSERT_TRUE(client.Fetch(out, Url("/chunks").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(std::string(out.CStr(), out.Length()), "abcdefghijklmnopqrstuvwxyz");
  ASSERT_TRUE(client.Fetch(out, Url("/nolength").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(std::string(out.CStr(), out.Length()), "to the end");
  EXPECT_FALSE(client.Fetch(out, Url("/early").c_str(), nullptr, 0, nullptr));
  EXPECT_FALSE(client.Fetch(out, Url("/missing").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(hv_http_get_text(Url("/hello").c_str()), "hello");

  ASSERT_TRUE(client.Fetch(out, Url("/echo").c_str(), "a=1&b=2", 7, nullptr));
  EXPECT_EQ(std::string(out.CStr(), out.Length()), "a=1&b=2");
  // Going by this check, /last answers with the previous request, which shows the echo went out as
  // a POST.
  EXPECT_EQ(hv_http_get_text(Url("/last").c_str()).rfind("POST /echo HTTP/1.1\r\n", 0), 0u);
}

TEST_F(HttpClientIntegration, LargeBodies) {
  HVHttpClient client;
  HVByteBuffer out;
  // Exactly the cap arrives whole; 20 MB is more than the client will hold and fails.
  ASSERT_TRUE(client.Fetch(out, Url("/big16").c_str(), nullptr, 0, nullptr));
  ASSERT_EQ(out.Length(), 16777216u);
  bool pattern = true;
  // Samples every 4099th byte and expects it to equal the low byte of its offset.
  for (uint64_t i = 0; i < out.Length(); i += 4099) pattern &= out.Data()[i] == (i & 0xFF);
  EXPECT_TRUE(pattern);
  // Fetch fails for a body over the cap, while Request alone still succeeds with remaining clamped
  // to 16777216.
  EXPECT_FALSE(client.Fetch(out, Url("/big").c_str(), nullptr, 0, nullptr));
  ASSERT_TRUE(client.Request(Url("/big").c_str(), nullptr, 0, nullptr));
  EXPECT_EQ(client.remaining, 16777216u);
  client.Close();
}

TEST_F(HttpClientIntegration, HttpsAgainstOpensslServerChecksThePeer) {
  const std::string dir = testing::TempDir() + "/httpc_tls";
  mkdir(dir.c_str(), 0700);
  const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  // A throwaway self-signed certificate for localhost, valid for two days.
  const int rc = hvtest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                              "subjectAltName=DNS:localhost"});
  ASSERT_EQ(rc, 0);
  const uint16_t port = hvtest::FreePort();
  hvtest::Child server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                        "-cert", cert, "-key", key, "-www", "-quiet"});
  ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(port); }, 10000));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  // A self-signed server without a pin is refused.
  HVHttpClient client;
  // A self-signed certificate fails the peer check when nothing is pinned for this host and port.
  EXPECT_FALSE(client.Request(url.c_str(), nullptr, 0, nullptr));

  // Pinned, it is served; -www answers with a status page.
  std::string fp =
      hvtest::RunOutput({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha1"});
  // Keeps the text after "=", with trailing line ends trimmed, as the fingerprint to pin.
  fp = fp.substr(fp.find('=') + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  // Pins that fingerprint for this host and port, so the same client's next exchange is accepted.
  ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", port, fp.c_str(), "sha1"), nullptr);
  HVByteBuffer out;
  ASSERT_TRUE(client.Fetch(out, url.c_str(), nullptr, 0, nullptr));
  EXPECT_NE(std::string(out.CStr(), out.Length()).find("s_server"), std::string::npos);
  hv_ssl_fingerprint_put("", 0, "", "sha1");  // clears the store
}

}  // namespace
