// The tunnel device over a recording system and the memory store: bring-up, publication,
// teardown, the crash clean-up, packets in and out, and the 1-second tick.
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helper/netconfig/hvx_utun_shell.h"
#include "helper/provider/hvx_utun_interface.h"
#include "platform/tun/hv_tun.h"
#include "tests/helper_provider/fake_tun_system.h"
#include "tests/helper_provider/provider_fixture.h"

namespace {

using hvtest::FakeTunSystem;
using testing::ElementsAre;

// Store key of the tunnel's service; its presence is how these tests tell whether the device has
// published.
const std::string kServiceKey = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID;

// Keeps each delivered packet as its own byte vector inside the newest batch, and each event in
// arrival order. NewBatch must run before any delivery, because packets go into batches.back().
class RecordingDelegate : public HVXUTUNInterfaceDelegate {
 public:
  // Copies bytes data(i) up to data(i)+length(i) for every packet of one delivery into the current
  // batch.
  void utunInterfaceHandleTunnelPackets(HVXUTUNInterface&, const HVXPacketList& packets) override {
    for (size_t i = 0; i < packets.size(); ++i) {
      batches.back().emplace_back(packets.data(i), packets.data(i) + packets.length(i));
    }
  }
  void utunInterfaceHandleEvent(HVXUTUNInterface&, int event) override { events.push_back(event); }
  void NewBatch() { batches.emplace_back(); }

  std::vector<std::vector<std::vector<uint8_t>>> batches;
  std::vector<int> events;
};

class UtunInterfaceTest : public hvtest::QueueStoreTest {
 protected:
  void SetUp() override {
    MemoryStoreTest::SetUp();
    SeedPrimary(HVJSON::array({"192.0.2.53"}));
    fake_ = std::make_shared<FakeTunSystem>(store_);
    device_ = std::make_unique<HVXUTUNInterface>(fake_);
    // Replaced with a new recorder so a repeated SetUp in the case loops starts with no batches
    // and no events.
    delegate_ = RecordingDelegate();
    device_->setDelegate(&delegate_);
    // The device's clock reads now_, so a test moves time just by changing now_.
    device_->setWallClock([this] { return now_; });
  }
  // The device is destroyed before the store fixture's own teardown runs.
  void TearDown() override {
    device_.reset();
    MemoryStoreTest::TearDown();
  }

  // Both address families, one tunnel DNS server with global DNS turned on, and one IPv4 route
  // exclude; most tests bring the device up with these.
  static HVJSON Options() {
    return {{"ipv4", "203.0.113.2"},    {"ipv6", "2001:db8:1::2"},
            {"dns", {"198.51.100.53"}}, {"dns_global_enable", "1"},
            {"vpn_host", "gw.example"}, {"route_excludes4", {"198.51.100.128/25"}}};
  }

  bool HasServiceKeys() { return store_->copyValue(kServiceKey).has_value(); }

  // Writes datagrams into the device from the far end.
  void FromFar(const std::vector<std::vector<uint8_t>>& chunks) {
    // Each chunk goes out as one send on the far socket, so the device sees the same boundaries; a
    // partial send fails the test.
    for (const auto& c : chunks) {
      ASSERT_EQ(send(fake_->far(), c.data(), c.size(), 0), static_cast<ssize_t>(c.size()));
    }
  }

  // Prepends HV_TUN_HEADER_SIZE bytes written by hv_tun_put_header for the family. For example, a
  // 5-byte packet becomes HV_TUN_HEADER_SIZE + 5 bytes.
  static std::vector<uint8_t> WithHeader(uint32_t family, std::vector<uint8_t> packet) {
    std::vector<uint8_t> out(HV_TUN_HEADER_SIZE);
    hv_tun_put_header(out.data(), family);
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
  }

  std::shared_ptr<FakeTunSystem> fake_;
  std::unique_ptr<HVXUTUNInterface> device_;
  RecordingDelegate delegate_;
  double now_ = 1.7e9;
};

// The on_op hook samples the store at the moment the link goes up. That proves publication comes
// only after "up utun1", while addresses and the MTU come before it.
TEST_F(UtunInterfaceTest, BringUpAssignsAddressesThenLinkThenPublishes) {
  bool published_before_up = true;
  // rfind with position 0 only matches at the start, so this tests for the "up " prefix.
  fake_->on_op = [&](const std::string& op) {
    if (op.rfind("up ", 0) == 0) published_before_up = HasServiceKeys();
  };
  ASSERT_TRUE(device_->up());
  const std::optional<HVJSON> result = device_->config(Options());
  ASSERT_TRUE(result);
  EXPECT_THAT(fake_->ops, ElementsAre("open utun1", "add utun1 4 203.0.113.2", "mtu utun1 1400",
                                      "add utun1 6 2001:db8:1::2", "mtu utun1 1400", "up utun1"));
  EXPECT_FALSE(published_before_up);
  EXPECT_TRUE(HasServiceKeys());
  // The tunnel DNS is appended to the primary service en0, and the underlying gateway comes from
  // the seeded IPv4 router. There is no IPv6 gateway, and there are no IPv6 excludes.
  const HVJSON want = {
      {"dns", {{"dns_global_appends", {{"serviceid", "en0"}, {"servers", {"198.51.100.53"}}}}}},
      {"ifname", "utun1"},
      {"underlying_gateway", "192.0.2.1"},
      {"underlying_gateway4", "192.0.2.1"},
      {"underlying_gateway6", ""},
      {"route_excludes4", {"198.51.100.128/25"}},
      {"route_excludes6", HVJSON::array()}};
  EXPECT_EQ(*result, want);
  EXPECT_EQ(device_->globalPrimary(), "en0");
  EXPECT_EQ(device_->globalDnsCurrents(), HVJSON::array({"198.51.100.53"}));
  EXPECT_TRUE(device_->checkStatus());
}

// Per the cases, the bring-up succeeds when at least one address is added. The MTU follows only a
// successful add, and nothing after the adds runs when both fail. An address that does not parse
// for its family gets no add at all.
TEST_F(UtunInterfaceTest, AddressFailuresDecideTheBringUp) {
  struct Case {
    const char* name;
    HVJSON options;
    std::map<std::string, int> failures;
    bool configured;
    std::vector<std::string> ops;
  };
  const std::vector<Case> cases = {
      {"IPv6 only: the MTU once",
       {{"ipv6", "2001:db8:1::2"}},
       {},
       true,
       {"open utun1", "add utun1 6 2001:db8:1::2", "mtu utun1 1400", "up utun1"}},
      {"IPv4 refused, IPv6 taken",
       Options(),
       {{"add4", EINVAL}},
       true,
       {"open utun1", "add utun1 4 203.0.113.2", "add utun1 6 2001:db8:1::2", "mtu utun1 1400",
        "up utun1"}},
      {"both refused",
       Options(),
       {{"add4", EINVAL}, {"add6", EACCES}},
       false,
       {"open utun1", "add utun1 4 203.0.113.2", "add utun1 6 2001:db8:1::2"}},
      {"no address that parses",
       {{"ipv4", "203.0.113"}, {"ipv6", "10.0.0.1"}},
       {},
       false,
       {"open utun1"}},
  };
  for (const Case& c : cases) {
    // Every case rebuilds the fixture and tears it down again, so the failure map, ops and log
    // from one case do not reach the next.
    SetUp();
    log_.clear();
    // Failures are keyed by operation name ("add4", "add6") and give the errno the fake returns.
    fake_->failures = c.failures;
    ASSERT_TRUE(device_->up()) << c.name;
    const std::optional<HVJSON> result = device_->config(c.options);
    EXPECT_EQ(result.has_value(), c.configured) << c.name;
    EXPECT_EQ(fake_->ops, c.ops) << c.name;
    if (result) {
      EXPECT_EQ((*result)["underlying_gateway6"], "") << c.name;
      EXPECT_EQ(device_->globalPrimary(), "en0") << c.name;
    }
    TearDown();
  }
}

// down removes the addresses, the service keys and the tunnel's DNS server from the primary
// service, and closes the descriptor. Repeated calls, with or without a result, and a call on a
// device that never came up only do nothing.
TEST_F(UtunInterfaceTest, DownTakesEverythingAwayAndIsSafeTwice) {
  ASSERT_TRUE(device_->up());
  const std::optional<HVJSON> result = device_->config(Options());
  ASSERT_TRUE(result);
  device_->startTunnelSource();
  // startTunnelSource appended the tunnel's server after the system's own.
  EXPECT_THAT(PrimaryList(), ElementsAre("192.0.2.53", "198.51.100.53"));
  fake_->ops.clear();
  device_->down(*result);
  // Only the address deletions reach the system; no link operation is recorded.
  EXPECT_THAT(fake_->ops, ElementsAre("del utun1 4 203.0.113.2", "del utun1 6 2001:db8:1::2"));
  EXPECT_FALSE(HasServiceKeys());
  EXPECT_THAT(PrimaryList(), ElementsAre("192.0.2.53"));
  EXPECT_FALSE(device_->name());
  EXPECT_EQ(device_->utunFD(), -1);
  EXPECT_FALSE(device_->running());
  EXPECT_TRUE(log_.contains("UTUN closed"));
  // Again, and before any bring-up: nothing to close, nothing breaks.
  device_->down(nullptr);
  device_->down(*result);
  HVXUTUNInterface fresh(fake_);
  fresh.down(nullptr);
  EXPECT_FALSE(HasServiceKeys());
}

// Only utun7 exists as a TUN link. The cases show clean deleting addresses only for a known TUN
// device with a well-formed name, and only addresses that parse in their own family. Every other
// record, including an empty or null one, leaves the system untouched.
TEST_F(UtunInterfaceTest, CleanTouchesOnlyTunnelDevicesAndTheirRecordedAddresses) {
  fake_->tun_links = {"utun7"};
  const HVJSON dns = {
      {"dns_global_appends", {{"serviceid", "en0"}, {"servers", {"198.51.100.9"}}}}};
  struct Case {
    const char* name;
    HVJSON record;
    std::vector<std::string> ops;
  };
  const std::vector<Case> cases = {
      {"a tunnel device of ours",
       {{"ifname", "utun7"},
        {"utun_ipv4", "203.0.113.2"},
        {"utun_ipv6", "2001:db8:1::2"},
        {"dns", dns}},
       {"del utun7 4 203.0.113.2", "del utun7 6 2001:db8:1::2"}},
      {"addresses that are no addresses",
       {{"ifname", "utun7"}, {"utun_ipv4", "2001:db8::1"}, {"utun_ipv6", "dev eth0"}},
       {}},
      {"a physical interface", {{"ifname", "eth0"}, {"utun_ipv4", "192.0.2.2"}}, {}},
      {"a utunN that is no TUN device", {{"ifname", "utun8"}, {"utun_ipv4", "203.0.113.2"}}, {}},
      {"utun0", {{"ifname", "utun0"}, {"utun_ipv4", "203.0.113.2"}}, {}},
      {"a name with an option in it", {{"ifname", "utun7 -x"}, {"utun_ipv4", "203.0.113.2"}}, {}},
      {"an empty record", HVJSON::object(), {}},
      {"no record", nullptr, {}},
  };
  for (const Case& c : cases) {
    fake_->ops.clear();
    store_->seed("State:/Network/Service/en0/DNS",
                 {{"ServerAddresses", {"192.0.2.53", "198.51.100.9"}}});
    HVXUTUNInterface::clean(c.record, *fake_);
    EXPECT_EQ(fake_->ops, c.ops) << c.name;
  }
  // The DNS record of the first case took its server back out of the primary service.
  fake_->ops.clear();
  // The first case is run again alone to check its DNS effect apart from the device operations.
  HVXUTUNInterface::clean(cases[0].record, *fake_);
  EXPECT_THAT(PrimaryList(), ElementsAre("192.0.2.53"));
}

// The 3-byte chunk {0, 0, 8} ends the first read: a and b are delivered without their headers in
// one batch. The packet after it only comes with the next readPackets.
TEST_F(UtunInterfaceTest, ReadingStopsAtAShortChunkAndDeliversWhatCameBefore) {
  ASSERT_TRUE(device_->up());
  ASSERT_TRUE(device_->config(Options()));
  device_->startTunnelSource();
  const std::vector<uint8_t> a(40, 0x45);
  const std::vector<uint8_t> b(1400, 0x60);
  FromFar({WithHeader(HV_UTUN_FAMILY_INET, a),
           WithHeader(HV_UTUN_FAMILY_INET6, b),
           {0, 0, 8},
           WithHeader(HV_UTUN_FAMILY_INET, {1, 2, 3, 4, 5})});
  delegate_.NewBatch();
  device_->readPackets();
  ASSERT_EQ(delegate_.batches.size(), 1u);
  EXPECT_THAT(delegate_.batches[0], ElementsAre(a, b));
  delegate_.NewBatch();
  device_->readPackets();
  EXPECT_THAT(delegate_.batches[1], ElementsAre(std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

// With the far end closed the device reads 0 bytes, and RunUntil drives the loop until the device
// stops running. The device unpublishes and forgets its name without telling the delegate.
TEST_F(UtunInterfaceTest, AReadErrorClosesTheDevice) {
  ASSERT_TRUE(device_->up());
  ASSERT_TRUE(device_->config(Options()));
  device_->startTunnelSource();
  fake_->closeFar();  // the device's end now reads 0
  delegate_.NewBatch();
  ASSERT_TRUE(RunUntil([&] { return !device_->running(); }));
  EXPECT_TRUE(log_.contains("[info ][HVXUTUNInterface startTunnelSource]UTUN closed"));
  EXPECT_FALSE(device_->name());
  EXPECT_FALSE(HasServiceKeys());
  // No event: the provider learns of it from the next "utun_alive".
  EXPECT_TRUE(delegate_.events.empty());
}

// The v6 packet written before startTunnelSource is not sent then, but it is sent by the second
// write because it stays in the list. A packet one byte over kMaxPacket is dropped, while one of
// exactly kMaxPacket goes out with its header.
TEST_F(UtunInterfaceTest, WritesCarryTheFamilyHeaderAndDropOversizedPackets) {
  ASSERT_TRUE(device_->up());
  ASSERT_TRUE(device_->config(Options()));
  HVXPacketList packets;
  const std::vector<uint8_t> big(HVXUTUNInterface::kMaxPacket, 0x45);
  const std::vector<uint8_t> too_big(HVXUTUNInterface::kMaxPacket + 1, 0x45);
  const std::vector<uint8_t> v6(60, 0x60);
  packets.add(v6.data(), v6.size(), HV_UTUN_FAMILY_INET6);
  // Before reading runs nothing goes out.
  device_->writePacketsWithProtocols(packets);
  device_->startTunnelSource();
  packets.add(too_big.data(), too_big.size(), HV_UTUN_FAMILY_INET);
  packets.add(big.data(), big.size(), HV_UTUN_FAMILY_INET);
  device_->writePacketsWithProtocols(packets);
  std::vector<std::vector<uint8_t>> got;
  uint8_t buf[4096];
  ssize_t n;
  // MSG_DONTWAIT drains only what is already queued; the loop ends at the first empty read.
  while ((n = recv(fake_->far(), buf, sizeof(buf), MSG_DONTWAIT)) > 0)
    got.emplace_back(buf, buf + n);
  EXPECT_THAT(
      got, ElementsAre(WithHeader(HV_UTUN_FAMILY_INET6, v6), WithHeader(HV_UTUN_FAMILY_INET, big)));
}

// Each case checks that a first tick after bring-up raises no event. After the change, a single
// tick must raise kEventDead, log the case's line, remove the service keys and stop the device.
TEST_F(UtunInterfaceTest, TickEndsTheDeviceWhenItLosesItsAddressesOrThePrimaryNetworkChanges) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"addresses gone",
       [&] {
         // Removing both address keys of utun1 makes the device look as if it has no addresses.
         store_->unseed(FakeTunSystem::InterfaceKey("utun1", AF_INET));
         store_->unseed(FakeTunSystem::InterfaceKey("utun1", AF_INET6));
       },
       "[info ][HVXUTUNInterface startTunnelSource]UTUN status error"},
      {"default route gone", [&] { store_->unseed("State:/Network/Global/IPv4"); },
       "[info ][HVXUTUNInterface underlyingChanged]Underlying network changed 'en0' -> ''"},
      {"another primary",
       [&] {
         // The primary interface moves from en0 to wl0 while the tunnel runs.
         store_->seed(
             "State:/Network/Global/IPv4",
             {{"PrimaryInterface", "wl0"}, {"PrimaryService", "wl0"}, {"Router", "192.0.2.9"}});
       },
       "Underlying network changed 'en0' -> 'wl0'"},
  };
  for (const Case& c : cases) {
    SetUp();
    log_.clear();
    ASSERT_TRUE(device_->up());
    ASSERT_TRUE(device_->config(Options()));
    device_->startTunnelSource();
    device_->statusTick();
    EXPECT_TRUE(delegate_.events.empty()) << c.name;
    c.change();
    device_->statusTick();
    EXPECT_THAT(delegate_.events, ElementsAre(HVXUTUNInterface::kEventDead)) << c.name;
    EXPECT_TRUE(log_.contains(c.line)) << c.name;
    EXPECT_FALSE(HasServiceKeys()) << c.name;
    EXPECT_FALSE(device_->running()) << c.name;
    TearDown();
  }
}

// Only an IPv4 address is configured. The first tick only records now_, a later tick runs the
// route check when more than 3 seconds have passed, and a clock that runs backwards triggers the
// check at once.
TEST_F(UtunInterfaceTest, RouteCheckEveryThreeSecondsOrAtOnceWhenTheClockGoesBack) {
  ASSERT_TRUE(device_->up());
  ASSERT_TRUE(device_->config({{"ipv4", "203.0.113.2"}}));
  device_->startTunnelSource();
  device_->statusTick();  // first tick: only the time is taken
  EXPECT_EQ(device_->lastCheckTime(), now_);
  EXPECT_EQ(device_->inetBlockType(), 0u);
  // Exactly 3 seconds is not more than 3, so the block type stays 0.
  now_ += 3;
  device_->statusTick();  // three seconds are not above three
  EXPECT_EQ(device_->inetBlockType(), 0u);
  // now_ is now below lastCheckTime, so the check runs and the recorded time moves back to the
  // new, earlier now_.
  now_ -= 3600;  // the clock set back an hour
  device_->statusTick();
  EXPECT_EQ(device_->inetBlockType(), 2u);  // the route check ran: not a full tunnel
  EXPECT_EQ(device_->lastCheckTime(), now_);
}

TEST_F(UtunInterfaceTest, DNSCheckKeepsEveryServerItPutBack) {
  ASSERT_TRUE(device_->up());
  HVJSON options = Options();
  options["dns"] = {"198.51.100.53", "198.51.100.54"};
  ASSERT_TRUE(device_->config(options));
  device_->startTunnelSource();
  EXPECT_THAT(PrimaryList(), ElementsAre("192.0.2.53", "198.51.100.53", "198.51.100.54"));
  // The system took one of them away; the tick puts it back, and the record still names both,
  // so that teardown removes both.
  store_->seed("State:/Network/Service/en0/DNS",
               {{"ServerAddresses", {"192.0.2.53", "198.51.100.54"}}});
  device_->statusTick();
  EXPECT_THAT(PrimaryList(), ElementsAre("192.0.2.53", "198.51.100.54", "198.51.100.53"));
  EXPECT_EQ(device_->globalDnsAlters(),
            (HVJSON{{"serviceid", "en0"}, {"servers", {"198.51.100.53", "198.51.100.54"}}}));
  device_->down(nullptr);
  EXPECT_THAT(PrimaryList(), ElementsAre("192.0.2.53"));
}

// A packet that arrives while reading is suspended stays queued through the RunFor(20). resume
// delivers it before it returns, since the batch is checked right after resume without running the
// loop again.
TEST_F(UtunInterfaceTest, SuspendedReadingResumesWithWhatQueued) {
  ASSERT_TRUE(device_->up());
  ASSERT_TRUE(device_->config(Options()));
  device_->startTunnelSource();
  device_->suspend();
  EXPECT_TRUE(device_->suspended());
  FromFar({WithHeader(HV_UTUN_FAMILY_INET, {1, 2, 3, 4, 5})});
  delegate_.NewBatch();
  RunFor(20);
  EXPECT_TRUE(delegate_.batches[0].empty());
  device_->resume();
  EXPECT_THAT(delegate_.batches[0], ElementsAre(std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

// Each "address/mask" item becomes two flat entries, its address and then its mask or prefix
// length, and an item without '/' such as "bad" is dropped.
TEST_F(UtunInterfaceTest, SplitRouteItems) {
  EXPECT_THAT(HVXUTUNInterface::splitRouteItems({"10.0.0.0/255.0.0.0", "bad", "2001:db8::/32"}),
              ElementsAre("10.0.0.0", "255.0.0.0", "2001:db8::", "32"));
}

}  // namespace
