// The service as the application starts and stops it: a port of the system's choosing stored in
// memory, and the fixed ports 36000 to 36009 for pages that cannot know it, one of which another
// program holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/app_control_service/vpn_service_fixture.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_test_loopback.h"

namespace {

using hvtest::ListeningOnLoopback;

constexpr uint16_t kHeld = 36004;

// Whether a listener with the service's options could take the port now: an outgoing
// connection of another program may hold it as its local port without listening.
bool Bindable(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

class VPNServicePortsIntegrationSerial : public hvtest::ClientCoreTest {
 protected:
  void TearDown() override {
    HVXVPNServiceStop();
    HVSettings::Remove(kHVXSettingVPNServicePort);
    ClientCoreTest::TearDown();
  }
  static hvtest::HttpAnswer Get(uint16_t port, const std::string& target) {
    std::string out;
    hvtest::Run({"curl", "-s", "-i", "--max-time", "20",
                 "http://127.0.0.1:" + std::to_string(port) + target},
                &out);
    return hvtest::ParseCurl(out);
  }
};

TEST_F(VPNServicePortsIntegrationSerial,
       FixedPortsServeBesideAHeldOneAndTheStoredPortFollowsTheSwitch) {
  const pid_t holder = hvtest::Spawn(
      {hvtest::Python(), "-m", "http.server", std::to_string(kHeld), "--bind", "127.0.0.1"},
      nullptr, hvtest::Stderr::kDiscard);
  ASSERT_GT(holder, 0);
  struct Reap {
    pid_t pid;
    ~Reap() { hvtest::Stop(pid); }
  } reap{holder};
  ASSERT_TRUE(hvtest::WaitFor([] { return ListeningOnLoopback(kHeld); }, 30000));
  // Another program of the machine may hold one of the fixed ports as well: it keeps it.
  std::vector<uint16_t> taken;
  for (uint16_t port = HVXVPNService::kExtraPortLow; port <= HVXVPNService::kExtraPortHigh;
       ++port) {
    if (port != kHeld && (ListeningOnLoopback(port) || !Bindable(port))) taken.push_back(port);
  }

  uint16_t free_port = 0;
  for (uint16_t port = HVXVPNService::kExtraPortHigh; port >= HVXVPNService::kExtraPortLow;
       --port) {
    if (port != kHeld && std::find(taken.begin(), taken.end(), port) == taken.end()) {
      free_port = port;
      break;
    }
  }
  ASSERT_NE(free_port, 0) << "every fixed port is held by another program";

  HVXVPNServiceStart();
  ASSERT_NE(HVXVPNServiceInstance(), nullptr);
  const uint16_t primary = HVXVPNServiceInstance()->port.load();
  ASSERT_NE(primary, 0);
  EXPECT_EQ(HVSettings::GetString(kHVXSettingVPNServicePort, ""), std::to_string(primary));
  for (uint16_t port = HVXVPNService::kExtraPortLow; port <= HVXVPNService::kExtraPortHigh;
       ++port) {
    if (std::find(taken.begin(), taken.end(), port) != taken.end()) continue;
    const hvtest::HttpAnswer answer = Get(port, "/ping");
    if (port == kHeld) {
      EXPECT_NE(answer.body, "pong") << "the other program keeps its port";
    } else {
      EXPECT_EQ(answer.body, "pong") << port;
    }
  }
  // A page that reaches a fixed port reads the state; the self-test goes to the primary port.
  const hvtest::HttpAnswer status = Get(free_port, "/_inner/vpnservice?method=status");
  EXPECT_EQ(hv_json_get_str(status.json()["result"], "status"), "offline") << status.body;

  HVXVPNServiceStop();
  EXPECT_EQ(HVSettings::GetString(kHVXSettingVPNServicePort, ""), "0");
  EXPECT_TRUE(hvtest::WaitFor(
      [&] { return !ListeningOnLoopback(primary) && !ListeningOnLoopback(free_port); }, 10000));

  HVXVPNServiceStart();
  EXPECT_EQ(Get(free_port, "/PING").body, "pong");
}

}  // namespace
