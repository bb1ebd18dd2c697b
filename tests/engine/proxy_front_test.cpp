// The local proxies of the core port with real clients and real destinations on loopback: curl
// through every front, proxychains4 running an unmodified program, a chunked POST, the reverse
// proxy to python's http.server and to openssl s_server, CONNECT to an ssl:// target.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_codec.h"
#include "core/security/hv_ssl_context.h"
#include "tests/engine/proxy_fixture.h"
#include "tests/engine/proxy_peers.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::HttpPeer;
using hvtest::LocalClient;
using hvtest::PeerPattern;
using hvtest::PortPeer;
using hvtest::ProcessResult;
using hvtest::RunProcess;

using hvtest::IsPattern;
using hvtest::kPeerName;

// The plain ProxyCore fixture, with no state of its own.
class ProxyFrontIntegration : public hvtest::ProxyCore {};

TEST_F(ProxyFrontIntegration, CurlReachesADestinationThroughEveryFront) {
  HV_ASSERT_PROGRAMS("curl");
  HttpPeer peer;
  ASSERT_NE(peer.Port(), 0);
  // The peer's port, appended to each case's host to form the URL.
  const std::string at = ":" + std::to_string(peer.Port());
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string host;
    bool online;
  } cases[] = {
      {"SOCKS4", {"--socks4", core_}, "127.0.0.1", false},
      {"SOCKS4a with a name", {"--socks4a", core_}, kPeerName, false},
      {"SOCKS5", {"--socks5", core_}, "127.0.0.1", false},
      {"SOCKS5 with a name", {"--socks5-hostname", core_}, kPeerName, false},
      {"HTTP proxy (absolute URI)", {"-x", "http://" + core_}, kPeerName, false},
      {"HTTP CONNECT", {"-p", "-x", "http://" + core_}, kPeerName, false},
      {"HTTP proxy with its user",
       {"-x", "http://" + core_, "--proxy-user", "user:pass"},
       kPeerName,
       true},
      {"SOCKS5 with its user",
       {"--socks5-hostname", core_, "--proxy-user", "user:pass"},
       kPeerName,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.online) GoOnline(HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS);
    // Counting from here lets each case prove that exactly one new request reached the peer.
    const size_t before = peer.Records().size();
    const ProcessResult run = Curl(c.options, "http://" + c.host + at + "/bytes/70000");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(IsPattern(run.out, 70000));
    const auto records = peer.Records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(hv_json_get_str(records.back(), "path"), "/bytes/70000");
    if (c.online) session_->SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  }
}

TEST_F(ProxyFrontIntegration, AnAbsoluteUriReachesItsServerAsAnOriginFormRequest) {
  HV_ASSERT_PROGRAMS("curl");
  HttpPeer peer;
  const ProcessResult run =
      Curl({"-x", "http://" + core_, "--proxy-user", "who:secret", "-H", "Proxy-Connection: keep",
            "-H", "X-Mine: 1"},
           "http://" + std::string(kPeerName) + ":" + std::to_string(peer.Port()) + "/x?y=1");
  EXPECT_EQ(run.status, 0) << run.err;
  // "hello GET /x?y=1" is the peer's reply for this request.
  EXPECT_EQ(run.out, "hello GET /x?y=1");
  const auto records = peer.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(hv_json_get_str(records[0], "path"), "/x?y=1");
  // The proxy replaces the client's keep-alive intent with Connection: close, while the client's
  // own X-Mine header passes unchanged.
  EXPECT_EQ(HttpPeer::Header(records[0], "Connection"), "close");
  EXPECT_EQ(HttpPeer::Header(records[0], "X-Mine"), "1");
  EXPECT_EQ(HttpPeer::Header(records[0], "Host"),
            std::string(kPeerName) + ":" + std::to_string(peer.Port()));
  for (const char* gone : {"Proxy-Connection", "Proxy-Authorization"}) {
    bool present = true;
    // present starts true, so the expectation fails unless Header reports the header as absent.
    HttpPeer::Header(records[0], gone, &present);
    EXPECT_FALSE(present) << gone;
  }
}

TEST_F(ProxyFrontIntegration, ProxychainsRunsAnUnmodifiedProgramThroughSocks5) {
  HV_ASSERT_PROGRAMS("proxychains4", "curl");
  HttpPeer peer;
  // The config, in scratch_, uses one strict SOCKS5 hop to the core port, with timeouts in
  // milliseconds. quiet_mode and -q keep proxychains' chatter out of the output.
  const std::string conf = scratch_ + "/proxychains.conf";
  std::ofstream(conf) << "strict_chain\nquiet_mode\ntcp_read_time_out 15000\n"
                         "tcp_connect_time_out 8000\n[ProxyList]\nsocks5 127.0.0.1 "
                      << port_ << "\n";
  const ProcessResult run =
      RunProcess({"proxychains4", "-q", "-f", conf, "curl", "-sS", "--max-time", "20",
                  "http://127.0.0.1:" + std::to_string(peer.Port()) + "/bytes/5000"},
                 "", hvtest::Stderr::kCapture);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsPattern(run.out, 5000));
  // The log line shows that the connection came through the core's SOCKS front, not directly.
  EXPECT_TRUE(Log().Contains("SOCKS allows an incoming SOCKSv5 (vpn) proxy connection"));
}

TEST_F(ProxyFrontIntegration, AChunkedPostReachesTheServerIntact) {
  HV_ASSERT_PROGRAMS("curl");
  HttpPeer peer;
  const std::string body = PeerPattern(100000);
  // "Expect:" stops curl from waiting for 100-continue, and "@-" makes curl read the body from
  // stdin, here the 100000-byte pattern.
  const ProcessResult run = Curl(
      {"-x", "http://" + core_, "-H", "Transfer-Encoding: chunked", "-H",
       "Expect:", "--data-binary", "@-"},
      "http://" + std::string(kPeerName) + ":" + std::to_string(peer.Port()) + "/upload", body);
  EXPECT_EQ(run.status, 0) << run.err;
  const auto records = peer.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(hv_json_get_bool(records[0], "chunked"));
  EXPECT_EQ(hv_json_get_int(records[0], "body_len"), 100000);
  // The peer answers "got <length> <sha256>". The hash starts at offset 11, after "got 100000 ".
  EXPECT_EQ(run.out.substr(0, 10), "got 100000");
  EXPECT_EQ(run.out.substr(11), hv_json_get_str(records[0], "body_sha256"));

  // A head with both a length and chunks is refused: nothing reaches the server.
  LocalClient client(port_);
  // The head carries both Content-Length and Transfer-Encoding, the ambiguous form the proxy must
  // refuse with 400.
  ASSERT_TRUE(client.Send("POST http://" + std::string(kPeerName) + ":" +
                          std::to_string(peer.Port()) +
                          "/p HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "0\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(client.WaitClosed(5000, &answer));
  EXPECT_EQ(answer.substr(0, 25), "HTTP/1.1 400 Bad Request\r");
  // The peer still holds only the earlier upload.
  EXPECT_EQ(peer.Records().size(), 1u);
}

TEST_F(ProxyFrontIntegration, TheReverseProxyFetchesHttpAndHttpsDestinations) {
  // python's own file server behind "/_proxy/".
  const std::string site = scratch_ + "/site";
  std::filesystem::create_directory(site);
  std::ofstream(site + "/note.txt") << "served by http.server\n";
  // A port argument of 0 lets http.server pick a free port, which PortPeer reports.
  PortPeer files(
      {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site, "0"});
  ASSERT_NE(files.Port(), 0) << files.Banner();
  const std::string plain =
      "{\"url\": \"http://127.0.0.1:" + std::to_string(files.Port()) + "/note.txt\"}";
  LocalClient first(port_);
  ASSERT_TRUE(
      first.Send("GET /_proxy/" + hvtest::HexText(plain) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(first.WaitClosed(10000, &answer));
  // http.server answers with HTTP/1.0, and the reverse proxy passes that status line through.
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_NE(answer.find("\r\n\r\nserved by http.server\n"), std::string::npos) << answer;

  // openssl's server over TLS (its certificate pinned), with a time-out of 7 s: the core
  // writes nothing of its own before the server's status line.
  const hvtest::SelfSigned& cert = hvtest::LoopbackCertificate();
  std::ofstream(site + "/tls.txt") << "served by s_server\n";
  // "s_server -WWW" serves files by path relative to its working directory, hence the cd into the
  // site.
  PortPeer tls({"sh", "-c",
                "cd '" + site + "' && exec openssl s_server -accept 127.0.0.1:0 -WWW -cert '" +
                    cert.cert + "' -key '" + cert.key + "'"});
  ASSERT_NE(tls.Port(), 0) << tls.Banner();
  ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", tls.Port(), cert.fingerprint.c_str(), "sha1"),
            nullptr);
  const std::string secure =
      "{\"timeout\": 7, \"url\": \"https://127.0.0.1:" + std::to_string(tls.Port()) + "/tls.txt\"}";
  LocalClient second(port_);
  ASSERT_TRUE(second.Send("GET /_proxy/" + hvtest::HexText(secure) + " HTTP/1.0\r\n\r\n"));
  answer.clear();
  EXPECT_TRUE(second.WaitClosed(10000, &answer));
  // The lower-case "ok" is s_server's own status line. It shows that the answer starts with the
  // server's bytes, with nothing from the core in front.
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.0 200 ok");
  EXPECT_NE(answer.find("served by s_server"), std::string::npos) << answer;
  EXPECT_TRUE(Log().Contains("timeout=7"));
  // Empty arguments clear the pins, so later tests start unpinned.
  hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
}

TEST_F(ProxyFrontIntegration, ReverseProxyMembersOtherThanItsOwnBecomeHeaders) {
  HttpPeer peer;
  // host, username, password, timeout and url are the reverse proxy's own members. X-Trace is not
  // one, so it is forwarded as a header.
  const std::string json =
      "{\"host\": \"named.test\", \"password\": \"pw\", \"timeout\": 9, "
      "\"url\": \"http://127.0.0.1:" +
      std::to_string(peer.Port()) + "/r\", \"username\": \"u\", \"X-Trace\": \"t1\"}";
  LocalClient client(port_);
  ASSERT_TRUE(client.Send("POST /_proxy/" + hvtest::HexText(json) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"));
  std::string answer;
  EXPECT_TRUE(client.WaitClosed(10000, &answer));
  // The peer answers "got 3 ..." for the three-byte body "abc".
  EXPECT_NE(answer.find("got 3 "), std::string::npos) << answer;
  const auto records = peer.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(hv_json_get_str(records[0], "method"), "POST");
  EXPECT_EQ(HttpPeer::Header(records[0], "X-Trace"), "t1");
  // The host member sets the Host header, keeping the URL's port.
  EXPECT_EQ(HttpPeer::Header(records[0], "Host"), "named.test:" + std::to_string(peer.Port()));
  for (const char* gone : {"username", "password", "timeout", "url"}) {
    bool present = true;
    HttpPeer::Header(records[0], gone, &present);
    EXPECT_FALSE(present) << gone;
  }
}

TEST_F(ProxyFrontIntegration, ConnectToAnSslTargetSpeaksTlsToItOnlyWhenItsCertificateHolds) {
  const hvtest::SelfSigned& cert = hvtest::LoopbackCertificate();
  HttpPeer peer(cert.cert, cert.key);
  ASSERT_NE(peer.Port(), 0);
  // A loopback address would be the core's own HTTP service: the peer goes by a name.
  const std::string target = "ssl://" + std::string(kPeerName) + ":" + std::to_string(peer.Port());
  // Unknown to the trust store and not pinned: refused.
  {
    LocalClient client(port_);
    ASSERT_TRUE(client.Send("CONNECT " + target + " HTTP/1.1\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(client.WaitClosed(10000, &answer));
    // No "200" anywhere means the CONNECT was refused before any tunnel opened.
    EXPECT_EQ(answer.find("200"), std::string::npos) << answer;
  }
  ASSERT_NE(hv_ssl_fingerprint_put(kPeerName, peer.Port(), cert.fingerprint.c_str(), "sha1"),
            nullptr);
  LocalClient client(port_);
  ASSERT_TRUE(client.Send("CONNECT " + target + " HTTP/1.0\r\n\r\n"));
  // 19 bytes is exactly "HTTP/1.0 200 OK" plus the blank line, so nothing of the tunnel is read
  // here.
  EXPECT_EQ(client.Read(19, 10000), "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_TRUE(client.Send("GET /bytes/3000 HTTP/1.0\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(client.WaitClosed(10000, &answer));
  ASSERT_GE(answer.size(), 3000u);
  // The answer carries the peer's response head first, so only its last 3000 bytes are compared
  // with the pattern.
  EXPECT_TRUE(IsPattern(answer.substr(answer.size() - 3000), 3000));
  hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
}

TEST_F(ProxyFrontIntegration, TheCustomerMessageTableComesThroughTheReverseProxy) {
  const hvtest::SelfSigned& cert = hvtest::LoopbackCertificate();
  const std::string site = scratch_ + "/messages";
  std::filesystem::create_directories(site + "/client");
  // The file is placed under client/ because the command fetches /client/custom_lang.json from the
  // named host.
  std::ofstream(site + "/client/custom_lang.json")
      << R"({"msgs": [{"code": "0x0CC00778", "en": "customer text", "zh_cn": "x"}], )"
      << R"("version": "7"})";
  HttpPeer peer(cert.cert, cert.key, site);
  ASSERT_NE(peer.Port(), 0);
  ASSERT_NE(hv_ssl_fingerprint_put(kPeerName, peer.Port(), cert.fingerprint.c_str(), "sha1"),
            nullptr);
  const std::string params = "{\"host\": \"" + std::string(kPeerName) +
                             "\", \"port\": " + std::to_string(peer.Port()) + ", \"timeout\": 5}";
  // Zeroed, so the reply text is terminated even if the command writes nothing.
  char out[8192] = {};
  EXPECT_EQ(HVExeCmd("sys_upgrade_error_messages", params.c_str(), out, sizeof(out)), 0);
  // The pin is cleared as soon as the command returns, before any expectation can stop the test.
  hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
  HVJSON reply;
  std::string error;
  hv_json_parse(reply, out, error);
  EXPECT_EQ(hv_json_get_str(reply, "version"), "7") << out;
  EXPECT_EQ(hv_json_get_arr(reply, "extra_error_msgs").size(), 1u) << out;
  HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
  // The message table now answers this code with the downloaded English text.
  EXPECT_STREQ(HVSSLVPNError::GetMessage(0x0CC00778), "customer text");
  // It went out through the core port's reverse proxy, over TLS to the named host.
  EXPECT_TRUE(Log().Contains("Received a reverse proxy request: url=https://" +
                             std::string(kPeerName) + ":" + std::to_string(peer.Port()) +
                             "/client/custom_lang.json"));
  const auto records = peer.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(hv_json_get_str(records[0], "path"), "/client/custom_lang.json");
  EXPECT_EQ(HttpPeer::Header(records[0], "Host"),
            std::string(kPeerName) + ":" + std::to_string(peer.Port()));
}

}  // namespace
