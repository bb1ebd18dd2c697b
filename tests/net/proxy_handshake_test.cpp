#include "core/net/hv_proxy_handshake.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>

namespace {

class ProxyHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    buf_ = evbuffer_new();
  }
  void TearDown() override { evbuffer_free(buf_); }

  std::string Drain() {
    std::string s(evbuffer_get_length(buf_), '\0');
    evbuffer_remove(buf_, s.data(), s.size());
    return s;
  }
  void Put(const std::string& bytes) { evbuffer_add(buf_, bytes.data(), bytes.size()); }

  evbuffer* buf_ = nullptr;
};

TEST_F(ProxyHandshake, ParsesProxyUrls) {
  struct {
    const char* url;
    uint16_t type;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
  } cases[] = {
      {"socks5://proxy:1080", 5, "proxy", 1080, "", ""},
      {"socks4://proxy:1080", 4, "proxy", 1080, "", ""},
      {"socks4://user@proxy:1080", 5, "proxy", 1080, "user", ""},
      {"socks5://u:p:q@proxy", 5, "proxy", 0, "u", "p:q"},
      {"http://proxy", 1, "proxy", 80, "", ""},
      {"https://a:b@proxy", 1, "proxy", 443, "a", "b"},
      {"HTTP://proxy:3128", 1, "proxy", 3128, "", ""},
      {"ftp://proxy", 0, "", 0, "", ""},
      {"proxy:3128", 0, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    HV_HTTP_PROXY p;
    hv_http_proxy_parse(&p, c.url);
    EXPECT_EQ(p.type, c.type) << c.url;
    EXPECT_STREQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_STREQ(p.user, c.user) << c.url;
    EXPECT_STREQ(p.password, c.password) << c.url;
  }
  HV_HTTP_PROXY p;
  std::string long_user(100, 'u');
  hv_http_proxy_parse(&p, ("socks5://" + long_user + ":pw@h:1").c_str());
  EXPECT_EQ(std::string(p.user), std::string(31, 'u'));
}

TEST_F(ProxyHandshake, Socks4Requests) {
  ASSERT_TRUE(hv_socks4_send_connect(buf_, "10.1.2.3", 443));
  EXPECT_EQ(Drain(), std::string("\x04\x01\x01\xBB\x0A\x01\x02\x03\x00", 9));
  ASSERT_TRUE(hv_socks4_send_connect(buf_, "intranet", 80));
  EXPECT_EQ(Drain(), std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00intranet\x00", 18));
  // An IPv6 literal goes as a name.
  ASSERT_TRUE(hv_socks4_send_connect(buf_, "::1", 80));
  EXPECT_EQ(Drain(), std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00::1\x00", 13));
  EXPECT_FALSE(hv_socks4_send_connect(buf_, std::string(256, 'n').c_str(), 80));
  EXPECT_EQ(evbuffer_get_length(buf_), 0u);
}

TEST_F(ProxyHandshake, Socks5Requests) {
  HV_HTTP_PROXY p;
  hv_http_proxy_parse(&p, "socks5://proxy:1080");
  ASSERT_TRUE(hv_http_proxy_send(buf_, &p, 2, "x", 1));
  EXPECT_EQ(Drain(), std::string("\x05\x01\x00", 3));
  ASSERT_TRUE(hv_http_proxy_send(buf_, &p, 8, "intranet", 80));
  EXPECT_EQ(Drain(), std::string("\x05\x01\x00\x03\x08intranet\x00\x50", 15));
  ASSERT_TRUE(hv_http_proxy_send(buf_, &p, 8, "10.1.2.3", 443));
  EXPECT_EQ(Drain(), std::string("\x05\x01\x00\x01\x0A\x01\x02\x03\x01\xBB", 10));
  ASSERT_TRUE(hv_http_proxy_send(buf_, &p, 8, "::1", 80));
  std::string v6 = Drain();
  ASSERT_EQ(v6.size(), 22u);
  EXPECT_EQ(v6[3], 4);
  EXPECT_EQ(v6[19], 1);
  EXPECT_FALSE(hv_http_proxy_send(buf_, &p, 3, "x", 1));

  // Names longer than one length byte can say are refused, not cut or wrapped.
  EXPECT_FALSE(hv_http_proxy_send(buf_, &p, 8, std::string(256, 'n').c_str(), 80));
  EXPECT_EQ(evbuffer_get_length(buf_), 0u);
  ASSERT_TRUE(hv_http_proxy_send(buf_, &p, 8, std::string(255, 'n').c_str(), 80));
  EXPECT_EQ(Drain().size(), 7u + 255u);

  // With a user the greeting offers username/password as well.
  hv_http_proxy_parse(&p, "socks5://alice:secret@proxy:1080");
  ASSERT_TRUE(hv_http_proxy_send(buf_, &p, 2, "x", 1));
  EXPECT_EQ(Drain(), std::string("\x05\x02\x00\x02", 4));
  ASSERT_TRUE(hv_http_proxy_send(buf_, &p, 4, "x", 1));
  EXPECT_EQ(Drain(), std::string("\x01\x05" "alice" "\x06" "secret", 14));
}

TEST_F(ProxyHandshake, HttpConnectRequests) {
  HV_HTTP_PROXY p;
  hv_http_proxy_parse(&p, "http://proxy:3128");
  ASSERT_TRUE(hv_http_proxy_send(buf_, &p, 0, "fe80::1", 8443));
  EXPECT_EQ(Drain(), "CONNECT [fe80::1]:8443 HTTP/1.1\r\n\r\n");
  hv_http_proxy_parse(&p, "http://Aladdin:open sesame@proxy:3128");
  ASSERT_TRUE(hv_http_proxy_send(buf_, &p, 0, "intranet", 443));
  EXPECT_EQ(Drain(),
            "CONNECT intranet:443 HTTP/1.1\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_FALSE(hv_http_proxy_send(buf_, &p, 0, "a\r\nX: y", 443));
  hv_http_proxy_parse(&p, "ftp://proxy");
  EXPECT_FALSE(hv_http_proxy_send(buf_, &p, 0, "a", 1));
  EXPECT_EQ(evbuffer_get_length(buf_), 0u);
  EXPECT_EQ(hv_http_proxy_recv(buf_, 0, &p, 0), HV_PROXY_FAILED);
}

TEST_F(ProxyHandshake, ReadsRepliesOnlyWhenComplete) {
  HV_HTTP_PROXY s4, s5, http;
  hv_http_proxy_parse(&s4, "socks4://p:1");
  hv_http_proxy_parse(&s5, "socks5://u:pw@p:1");
  hv_http_proxy_parse(&http, "http://p:1");

  Put(std::string("\x00\x5A\x00\x00\x00\x00\x00", 7));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 7, &s4, 0), HV_PROXY_MORE);
  Put(std::string("\x00\xFF", 2));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 9, &s4, 0), HV_PROXY_DONE);
  EXPECT_EQ(evbuffer_get_length(buf_), 1u);
  Drain();
  Put(std::string("\x00\x5B\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 8, &s4, 0), HV_PROXY_FAILED);

  // Method selection: none -> CONNECT next, user/pass -> auth next, 0xFF -> failure.
  struct {
    std::string reply;
    int result;
  } methods[] = {{std::string("\x05\x00", 2), 8}, {std::string("\x05\x02", 2), 4},
                 {std::string("\x05\xFF", 2), 16}, {std::string("\x04\x00", 2), 16}};
  for (const auto& m : methods) {
    Put(m.reply.substr(0, 1));
    EXPECT_EQ(hv_http_proxy_recv(buf_, 1, &s5, 2), HV_PROXY_MORE);
    Put(m.reply.substr(1));
    EXPECT_EQ(hv_http_proxy_recv(buf_, 2, &s5, 2), m.result);
    EXPECT_EQ(evbuffer_get_length(buf_), 0u);
  }
  HV_HTTP_PROXY no_user;
  hv_http_proxy_parse(&no_user, "socks5://p:1");
  Put(std::string("\x05\x02", 2));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 2, &no_user, 2), HV_PROXY_FAILED);

  Put(std::string("\x01\x00", 2));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 2, &s5, 4), 8);
  Put(std::string("\x01\x01", 2));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 2, &s5, 4), 16);

  // CONNECT reply with a 5-byte name needs 12 bytes.
  std::string name_reply("\x05\x00\x00\x03\x05hello\x00\x50", 12);
  Put(name_reply.substr(0, 9));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 9, &s5, 8), HV_PROXY_MORE);
  EXPECT_EQ(evbuffer_get_length(buf_), 9u);
  Put(name_reply.substr(9) + "tail");
  EXPECT_EQ(hv_http_proxy_recv(buf_, 16, &s5, 8), HV_PROXY_DONE);
  EXPECT_EQ(Drain(), "tail");
  Put(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 10, &s5, 8), HV_PROXY_FAILED);
  Put(std::string("\x05\x00\x00\x09\x00\x00\x00\x00", 8));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 8, &s5, 8), HV_PROXY_FAILED);
  EXPECT_EQ(evbuffer_get_length(buf_), 2u);
  Drain();
  Put(std::string(22, '\0').replace(0, 4, std::string("\x05\x00\x00\x04", 4)));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 21, &s5, 8), HV_PROXY_MORE);
  EXPECT_EQ(hv_http_proxy_recv(buf_, 22, &s5, 8), HV_PROXY_DONE);

  Put("HTTP/1.1 200 Connection established\r\n");
  EXPECT_EQ(hv_http_proxy_recv(buf_, 1000, &http, 0), HV_PROXY_MORE);
  Put("\r\nbody");
  EXPECT_EQ(hv_http_proxy_recv(buf_, 1000, &http, 0), HV_PROXY_DONE);
  EXPECT_EQ(Drain(), "body");
  Put("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  EXPECT_EQ(hv_http_proxy_recv(buf_, 1000, &http, 0), HV_PROXY_FAILED);
  EXPECT_EQ(evbuffer_get_length(buf_), 0u);
  Put("HTTP/1.1\r\n\r\n");
  EXPECT_EQ(hv_http_proxy_recv(buf_, 1000, &http, 0), HV_PROXY_FAILED);
  // A head that never ends is refused once it is past any sane size.
  Put(std::string(20000, 'x'));
  EXPECT_EQ(hv_http_proxy_recv(buf_, 20000, &http, 0), HV_PROXY_FAILED);
}

}  // namespace
