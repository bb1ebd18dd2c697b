#pragma once
// The core on its own thread with its real proxy handlers, for tests that drive the local
// proxies with real clients: a destination name in the DNS cache, an online session with proxy
// credentials on demand, curl, and the core's log (printed when a test fails).

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/core_fixture.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/hv_test_process.h"

class HVSession;

namespace hvtest {

// A host name the core finds in its DNS cache as 127.0.0.1 (nothing resolves it otherwise).
// Destinations go by it where an address literal would be the core's own HTTP service.
inline constexpr const char* kPeerName = "peer.proxy.test";
// Puts kPeerName into the core's DNS cache as 127.0.0.1.
void CachePeerName();
inline constexpr const char* kTestTicket =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// What the session expects after GoOnline.
inline constexpr const char* kProxyUser = "user";
inline constexpr const char* kProxyPassword = "pass";

// The bytes of the values, and a port as its two big-endian bytes.
std::string Bytes(std::initializer_list<int> values);
std::string PortBytes(uint16_t port);
// A SOCKS5 success reply with an all-zero IPv4 bound address.
inline const std::string kSocks5Success = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
// Gives the session one proxy service, 7: svc.corp.test on 10.20.0.0/24, every port (flag 2),
// reached through its agent 127.0.0.1:agent_port when that is not 0.
void SetProxyService(HVSession* session, uint16_t agent_port = 0);

// Upper-case hex of the bytes, as clients write "/_proxy/" requests.
std::string HexText(const std::string& bytes);
// Compares without printing megabytes of binary on a failure.
::testing::AssertionResult IsPattern(const std::string& got, size_t n);

class ProxyCore : public CoreThread {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Online (user 7, ticket kTestTicket, tunnel enabled) with these proxy options and the
  // credentials kProxyUser / kProxyPassword.
  void GoOnline(uint8_t options);
  static ProcessResult Curl(const std::vector<std::string>& options, const std::string& url,
                            const std::string& input = "");
  const LogCapture& Log() const { return *log_; }

  HVSession* session_ = nullptr;
  std::string core_;  // "127.0.0.1:<core port>"

 private:
  std::unique_ptr<LogCapture> log_;
};

}  // namespace hvtest
