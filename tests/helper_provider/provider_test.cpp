// The tunnel provider's control protocol and data channel against a python3 stand-in for the
// core port, over the recording device and the memory store.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "helper/netconfig/hvx_utun_shell.h"
#include "platform/tun/hv_tun.h"
#include "tests/helper_provider/provider_fixture.h"

namespace {

using hvtest::FakeCore;
using hvtest::FrameOf;
using testing::ElementsAre;

// The store key of the helper's network service: it is present after a bring-up, and every failure
// or teardown case checks that it is gone.
const std::string kServiceKey = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID;

// Gives length bytes counting up from first and wrapping at 256, so Packet(0x45, 3) is 45 46 47.
// Tests start packets with 0x45 or 0x60 so the first byte reads as IP version 4 or 6.
std::vector<uint8_t> Packet(uint8_t first, size_t length) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(first + i);
  return p;
}

// What the device's far end received: one datagram each, header first.
std::vector<std::vector<uint8_t>> DrainFar(int fd) {
  // The loop ends at the first recv that returns 0 or -1; with MSG_DONTWAIT an empty queue gives
  // -1 at once, so draining never blocks the test.
  std::vector<std::vector<uint8_t>> got;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.emplace_back(buf, buf + n);
  return got;
}

// Builds the datagram the device exchanges: HV_TUN_HEADER_SIZE bytes whose first four carry the
// family's link protocol (00 00 08 00 for INET), then the packet.
std::vector<uint8_t> WithHeader(uint32_t family, const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> out(HV_TUN_HEADER_SIZE);
  hv_tun_put_header(out.data(), family);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Local name for the fixture, which supplies core_, provider_, system_, store_, ends_, log_ and
// the bring-up helpers used below.
class ProviderTest : public hvtest::ProviderTest {};

TEST_F(ProviderTest, JoinsTheControlLinkUnderItsName) {
  EXPECT_EQ(pair_["handshake"],
            (HVJSON{{"name", "utun_control"}, {"peer_port", "4321"}, {"timeout", "10"}}));
}

// A control command is answered on the same link, and the reply echoes utun_cmd only when it is a
// string. Unknown commands, missing or non-string utun_cmd, text that is not JSON and a JSON array
// all get errcode "0".
TEST_F(ProviderTest, ControlCommandsGetTheirReplies) {
  struct Case {
    std::string sent;
    std::string reply;
  };
  // utun_alive is the one case here with a numeric errcode: -1 while no device exists.
  const std::vector<Case> cases = {
      {R"({"utun_cmd": "utun_ping"})",
       R"({"utun_cmd": "utun_ping", "utun_errcode": "0", "utun_errmsg": ""})"},
      {R"({"utun_cmd": "utun_whatever", "x": 1})",
       R"({"utun_cmd": "utun_whatever", "utun_errcode": "0", "utun_errmsg": ""})"},
      {R"({"x": 1})", R"({"utun_cmd": "", "utun_errcode": "0", "utun_errmsg": ""})"},
      {R"({"utun_cmd": 7})", R"({"utun_cmd": "", "utun_errcode": "0", "utun_errmsg": ""})"},
      {"this is no JSON", R"({"utun_cmd": "", "utun_errcode": "0", "utun_errmsg": ""})"},
      {"[1, 2]", R"({"utun_cmd": "", "utun_errcode": "0", "utun_errmsg": ""})"},
      // No device yet: not live.
      {R"({"utun_cmd": "utun_alive"})",
       R"({"utun_cmd": "utun_alive", "utun_errcode": -1, "utun_errmsg": "utun error"})"},
  };
  // Each case sends one text and waits for exactly one reply before the next is sent, so replies
  // cannot be matched to the wrong case.
  for (const Case& c : cases) {
    ASSERT_TRUE(core_->SendText(c.sent));
    EXPECT_EQ(core_->Reply(), c.reply) << c.sent;
  }
  // None of these commands ends the program.
  EXPECT_TRUE(ends_.empty());
}

// The handshake reply is split at bytes 3 and 30, so its 4-byte length word itself arrives across
// two reads. The last piece also carries two packet frames that must be relayed from that same
// buffer.
TEST_F(ProviderTest, StartBringsTheTunnelUpAndReportsIt) {
  // The reply comes in three pieces, with two packet frames behind it in the last one.
  const std::vector<uint8_t> reply = FakeCore::ReplyFrame(HandshakeReply());
  const std::vector<uint8_t> a = Packet(0x45, 40);
  const std::vector<uint8_t> b = Packet(0x60, 48);
  // Bytes 30 to the end of the reply, followed by frame a (IPv4 version word) and frame b (IPv6).
  std::vector<uint8_t> last(reply.begin() + 30, reply.end());
  for (const auto& f : {FrameOf(4, a), FrameOf(6, b)}) last.insert(last.end(), f.begin(), f.end());
  const HVJSON ptun = Handshake(
      StartRequest(), {std::vector<uint8_t>(reply.begin(), reply.begin() + 3),
                       std::vector<uint8_t>(reply.begin() + 3, reply.begin() + 30), last});
  // What the helper sent on the data channel: host and port from the start request, with an empty
  // utun_ip.
  EXPECT_EQ(ptun["handshake"],
            (HVJSON{{"utun_ip", ""}, {"vpn_host", "gw.example"}, {"vpn_port", "8443"}}));

  const HVJSON post = core_->Next("post");
  EXPECT_EQ(post["path"], "/_inner/control/session_set_ncdata");
  EXPECT_EQ(post["headers"]["host"], "127.0.0.1:" + std::to_string(core_->port()));
  EXPECT_EQ(post["body"],
            R"({"dns": ["198.51.100.53"], "dns_gateway": "0", "filter_enable": "1", )"
            R"("oem_name": "velmora", "utun_ip": "203.0.113.2", "utun_ipv4": "203.0.113.2", )"
            R"("utun_ipv6": "2001:db8:1::2", "utun_proxy_nat": "0", "vpn_host": "gw.example", )"
            R"("vpn_port": "8443"})");

  // The utun_start reply comes only after the report, and carries the device name, both addresses,
  // the excluded routes and the DNS appends on en0.
  const std::string started = core_->Reply();
  EXPECT_EQ(
      started,
      R"({"dns": {"dns_global_appends": {"servers": ["198.51.100.53"], "serviceid": "en0"}}, )"
      R"("ifname": "utun1", "ip": "203.0.113.2", "route_excludes4": ["198.51.100.128/25"], )"
      R"("route_excludes6": [], "underlying_gateway": "192.0.2.1", )"
      R"("underlying_gateway4": "192.0.2.1", "underlying_gateway6": "", )"
      R"("utun_cmd": "utun_start", "utun_errcode": "0", "utun_ipv4": "203.0.113.2", )"
      R"("utun_ipv6": "2001:db8:1::2"})");
  // The provider is now relaying packets between the data channel and the device.
  EXPECT_EQ(provider_->state(), HVXUTUNProvider::kRelaying);
  // The frames behind the reply reached the device without waiting for more bytes.
  EXPECT_THAT(DrainFar(system_->far()),
              ElementsAre(WithHeader(HV_UTUN_FAMILY_INET, a), WithHeader(HV_UTUN_FAMILY_INET6, b)));

  // Once the device is up, utun_alive answers a numeric 0, while utun_status answers "1" with
  // "utun error".
  ASSERT_TRUE(core_->Send({{"utun_cmd", "utun_alive"}}));
  EXPECT_EQ(core_->Reply(), R"({"utun_cmd": "utun_alive", "utun_errcode": 0, "utun_errmsg": ""})");
  ASSERT_TRUE(core_->Send({{"utun_cmd", "utun_status"}}));
  EXPECT_EQ(core_->Reply(),
            R"({"utun_cmd": "utun_status", "utun_errcode": "1", "utun_errmsg": "utun error"})");
  // A full bring-up and these queries do not end the program.
  EXPECT_TRUE(ends_.empty());
}

// Each case removes vpn_port from the start request or replaces it, then reads the port the helper
// put in its data-channel handshake. Values below 2 and a missing port give "443"; the number 2
// passes as the string "2".
TEST_F(ProviderTest, HandshakePortFallsBackTo443) {
  struct Case {
    HVJSON port;  // null: no "vpn_port"
    std::string sent;
  };
  const std::vector<Case> cases = {
      {nullptr, "443"}, {"0", "443"}, {"1", "443"}, {2, "2"}, {"10443", "10443"}};
  for (const Case& c : cases) {
    HVJSON request = StartRequest();
    // Erasing first lets the null case check a request with no vpn_port at all.
    request.erase("vpn_port");
    if (!c.port.is_null()) request["vpn_port"] = c.port;
    ASSERT_TRUE(core_->Send(request));
    EXPECT_EQ(core_->Next("ptun")["handshake"]["vpn_port"], c.sent) << hv_json_dump(c.port);
  }
}

// The core refuses with errcode 33555460, which the log shows as 0x02000404. The client gets
// utun_auth with that code as a number and an empty errmsg; the core's message appears only in the
// log.
TEST_F(ProviderTest, RefusedHandshakeTellsTheClientAndEnds) {
  const HVJSON refused = {{"errcode", 33555460}, {"errmsg", "session expired"}};
  ASSERT_FALSE(Handshake(StartRequest(), {FakeCore::ReplyFrame(refused)}).is_null());
  EXPECT_EQ(core_->Reply(),
            R"({"utun_cmd": "utun_auth", "utun_errcode": 33555460, "utun_errmsg": ""})");
  EXPECT_FALSE(core_->Next("ctl_closed").is_null());
  ASSERT_TRUE(Ended());
  EXPECT_THAT(ends_, ElementsAre("Peer connection broken"));
  EXPECT_TRUE(log_.contains(
      "[info ][HVXUTUNProvider utunEstablishByData]vpn authorization failed: errcode=0x02000404 "
      "session expired"));
  EXPECT_EQ(provider_->ncAuthStatus(), 33555460u);
  // No device operation was attempted after the refusal.
  EXPECT_THAT(system_->ops, ElementsAre());
}

// Each case makes the bring-up fail at a different step, and each must end the program without a
// report or a service entry.
TEST_F(ProviderTest, BringUpFailuresEndTheProgram) {
  struct Case {
    const char* name;
    HVJSON reply;
    std::map<std::string, int> failures;
  };
  // A three-part IPv4 address and an empty IPv6 address leave the reply with no address the helper
  // accepts.
  HVJSON no_address = HandshakeReply();
  no_address["data"]["ipv4"] = "203.0.113";
  no_address["data"]["ipv6"] = "";
  // In failures, each fake system operation is mapped to the errno it returns.
  const std::vector<Case> cases = {
      {"no valid address in the reply", no_address, {}},
      {"no device", HandshakeReply(), {{"open", ENOENT}}},
      {"both addresses refused", HandshakeReply(), {{"add4", EINVAL}, {"add6", EINVAL}}},
  };
  for (const Case& c : cases) {
    // Each case reruns the fixture's setup, giving a fresh provider, core, store and log, and
    // tears it down at the end.
    SetUp();
    log_.clear();
    system_->failures = c.failures;
    ASSERT_FALSE(Handshake(StartRequest(), {FakeCore::ReplyFrame(c.reply)}).is_null()) << c.name;
    ASSERT_TRUE(Ended()) << c.name;
    EXPECT_THAT(ends_, ElementsAre("Peer connection broken")) << c.name;
    EXPECT_TRUE(log_.contains("[info ][HVXUTUNProvider utunEstablishByData]start utun failed"))
        << c.name;
    EXPECT_FALSE(store_->copyValue(kServiceKey)) << c.name;
    // No report was posted, so the failure came before the step that reports to the core.
    EXPECT_FALSE(core_->Seen("post")) << c.name;
    TearDown();
  }
}

// utun_stop removes the device and the service before replying. The control link closes at least
// 50 ms after the reply was written, and the data channel closes too.
TEST_F(ProviderTest, StopRepliesThenClosesTheLinkLater) {
  ASSERT_NE(BringUp(), "");
  ASSERT_TRUE(core_->Send({{"utun_cmd", "utun_stop"}}));
  const double sent = core_->LastWriteTime();
  const HVJSON reply = core_->Next("ctl");
  EXPECT_EQ(reply["text"], R"({"utun_cmd": "utun_stop", "utun_errcode": "0", "utun_errmsg": ""})");
  // The device and the service are gone when the reply is out.
  EXPECT_FALSE(store_->copyValue(kServiceKey));
  // The en0 DNS list is back to its single entry, without the tunnel's server.
  EXPECT_THAT(PrimaryList(), ElementsAre("192.0.2.53"));
  const HVJSON closed = core_->Next("ctl_closed");
  ASSERT_FALSE(closed.is_null());
  EXPECT_GE(closed["t"].get<double>() - sent, 0.05);
  ASSERT_TRUE(Ended());
  EXPECT_THAT(ends_, ElementsAre("Peer connection broken"));
  EXPECT_FALSE(core_->Next("ptun_closed").is_null());
}

// Removing both interface records from the store makes the device look dead. utun_alive then
// answers -1, and utun_status answers "0" and closes the control link, as utun_stop does.
TEST_F(ProviderTest, StatusOfADeadDeviceStopsLikeStop) {
  ASSERT_NE(BringUp(), "");
  store_->unseed(hvtest::FakeTunSystem::InterfaceKey("utun1", AF_INET));
  store_->unseed(hvtest::FakeTunSystem::InterfaceKey("utun1", AF_INET6));
  ASSERT_TRUE(core_->Send({{"utun_cmd", "utun_alive"}}));
  EXPECT_EQ(core_->Reply(),
            R"({"utun_cmd": "utun_alive", "utun_errcode": -1, "utun_errmsg": "utun error"})");
  ASSERT_TRUE(core_->Send({{"utun_cmd", "utun_status"}}));
  EXPECT_EQ(core_->Reply(),
            R"({"utun_cmd": "utun_status", "utun_errcode": "0", "utun_errmsg": ""})");
  EXPECT_FALSE(core_->Next("ctl_closed").is_null());
  ASSERT_TRUE(Ended());
}

// utun_clean acts on the record it is given rather than on a device of its own. It deletes only
// the IPv4 address (the IPv6 one is empty), removes the appended DNS server from en0, removes the
// service, and ends with no reply.
TEST_F(ProviderTest, CleanRemovesWhatTheRecordNamesAndEndsWithoutReply) {
  system_->tun_links = {"utun4"};
  store_->seed("State:/Network/Service/en0/DNS",
               {{"ServerAddresses", {"192.0.2.53", "198.51.100.53"}}});
  store_->seed(kServiceKey, {{"PrimaryRank", "Never"}});
  const HVJSON record = {
      {"utun_cmd", "utun_clean"},
      {"ifname", "utun4"},
      {"utun_ipv4", "203.0.113.2"},
      {"utun_ipv6", ""},
      {"dns", {{"dns_global_appends", {{"serviceid", "en0"}, {"servers", {"198.51.100.53"}}}}}}};
  ASSERT_TRUE(core_->Send(record));
  ASSERT_TRUE(Ended());
  EXPECT_THAT(ends_, ElementsAre("Exit after clean"));
  EXPECT_THAT(system_->ops, ElementsAre("del utun4 4 203.0.113.2"));
  EXPECT_THAT(PrimaryList(), ElementsAre("192.0.2.53"));
  EXPECT_FALSE(store_->copyValue(kServiceKey));
  // Waits 50 ms so that a late reply would have had time to arrive.
  RunFor(50);
  EXPECT_FALSE(core_->Seen("ctl"));
}

// Core to device: the first write holds frames a and b plus 50 bytes of c's frame. The second
// holds the rest of c, a version-5 frame that is dropped, and a again. The device should see a, b,
// c, a.
TEST_F(ProviderTest, PacketsTravelBothWays) {
  ASSERT_NE(BringUp(), "");
  // Core to device: two and a half frames, then a version-5 frame and the rest.
  const std::vector<uint8_t> a = Packet(0x45, 60);
  const std::vector<uint8_t> b = Packet(0x60, 80);
  const std::vector<uint8_t> c = Packet(0x45, 100);
  const std::vector<uint8_t> third = FrameOf(4, c);
  std::vector<uint8_t> first = FrameOf(4, a);
  for (const auto& f : {FrameOf(6, b), std::vector<uint8_t>(third.begin(), third.begin() + 50)}) {
    first.insert(first.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> second(third.begin() + 50, third.end());
  for (const auto& f : {FrameOf(5, b), FrameOf(4, a)})
    second.insert(second.end(), f.begin(), f.end());
  ASSERT_TRUE(core_->Data({first}));
  std::vector<std::vector<uint8_t>> got;
  // RunUntil drives the helper's event loop until the predicate holds, collecting datagrams as
  // they appear on the far end.
  ASSERT_TRUE(RunUntil([&] {
    for (auto& p : DrainFar(system_->far())) got.push_back(std::move(p));
    return got.size() >= 2;
  }));
  ASSERT_TRUE(core_->Data({second}));
  ASSERT_TRUE(RunUntil([&] {
    for (auto& p : DrainFar(system_->far())) got.push_back(std::move(p));
    return got.size() >= 4;
  }));
  EXPECT_THAT(got,
              ElementsAre(WithHeader(HV_UTUN_FAMILY_INET, a), WithHeader(HV_UTUN_FAMILY_INET6, b),
                          WithHeader(HV_UTUN_FAMILY_INET, c), WithHeader(HV_UTUN_FAMILY_INET, a)));
  // Nothing of the data channel is left buffered once every complete frame is relayed.
  EXPECT_EQ(provider_->vpnDataLen(), 0u);

  // Device to core: a 60-byte packet goes out as 00 00 00 40, four zero bytes and the packet.
  const std::vector<uint8_t> out = Packet(0x45, 60);
  const std::vector<uint8_t> datagram = WithHeader(HV_UTUN_FAMILY_INET, out);
  ASSERT_EQ(send(system_->far(), datagram.data(), datagram.size(), 0), ssize_t(datagram.size()));
  EXPECT_EQ(core_->Next("frame")["hex"], "0000004000000000" + hvtest::HexOfBytes(out));
}

// A core that stops reading: the helper's writes are taken in part, the rest waits in its queue
// until the device's reading pauses; once the core reads on, every packet arrives once, whole
// and in order (a digest of all frames as the core read them).
TEST_F(ProviderTest, ACoreThatStopsReadingLosesAndReordersNothing) {
  ASSERT_NE(BringUp(), "");
  ASSERT_TRUE(core_->Command("hold"));
  constexpr size_t kCount = 12000;
  std::vector<uint8_t> first;
  std::string frames;  // all after the first
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i < kCount; ++i) {
    // Lengths run from 1000 up to kMaxPacket, since (i * 37) % (kMaxPacket - 999) lies in
    // 0..kMaxPacket-1000.
    std::vector<uint8_t> p = Packet(0x45, 1000 + (i * 37) % (HVXUTUNInterface::kMaxPacket - 999));
    // Bytes 1 and 2 carry the index (high, low), so no two of the 12000 packets are alike and a
    // reordering would change the digest.
    p[1] = static_cast<uint8_t>(i >> 8);
    p[2] = static_cast<uint8_t>(i);
    // Outgoing frames carry a zero version word, as the 60-byte example above shows.
    const std::vector<uint8_t> f = FrameOf(0, p);
    if (i == 0) {
      first = f;
    } else {
      frames.append(f.begin(), f.end());
    }
    datagrams.push_back(WithHeader(HV_UTUN_FAMILY_INET, p));
  }
  // The device's far end blocks while the helper does not read: it writes from a thread.
  const int far = system_->far();
  std::thread sender([&] {
    for (const auto& d : datagrams) {
      // The sender stops at the first short or failed send instead of looping on it.
      if (send(far, d.data(), d.size(), 0) != ssize_t(d.size())) return;
    }
  });
  // Up to 30000 of RunUntil's time units: the device pauses once the helper's queue toward the
  // core backs up.
  const bool paused = RunUntil([&] { return provider_->utunInf().suspended(); }, 30000);
  EXPECT_TRUE(paused) << "the device never paused";
  // The stand-in was already waiting for a frame when told to hold: it took the first one.
  EXPECT_EQ(hv_json_get_str(core_->Next("frame"), "hex"), hvtest::HexOfBytes(first));
  ASSERT_TRUE(core_->Command("digest " + std::to_string(kCount - 1)));
  const HVJSON digest = core_->Next("digest", 60000);
  sender.join();
  std::string want;
  // sha256sum prints 64 hex digits and then the file name, hence the substr.
  ASSERT_EQ(hvtest::Run({"sha256sum"}, &want, hvtest::Stderr::kInherit, frames), 0);
  EXPECT_EQ(hv_json_get_str(digest, "hex"), want.substr(0, 64));
  // With the queue drained, reading from the device has resumed.
  EXPECT_FALSE(provider_->utunInf().suspended());
}

// After a bring-up, the data channel breaks in one of three ways: the core closes it, a frame's
// length word reads 2 (less than the four bytes of version word it must at least count), or it
// reads 0x00010000, more than the buffer holds.
TEST_F(ProviderTest, ABrokenDataChannelEndsTheProgram) {
  struct Case {
    const char* name;
    std::string command;  // what the core does on the data channel after the bring-up
  };
  const std::vector<Case> cases = {
      {"closed", "close_ptun"},
      {"a frame length below its word", "ptun 000000024500000000"},
      {"a frame length beyond the buffer", "ptun 000100004500000000"},
  };
  for (const Case& c : cases) {
    SetUp();
    log_.clear();
    ASSERT_NE(BringUp(), "") << c.name;
    ASSERT_TRUE(core_->Command(c.command)) << c.name;
    ASSERT_TRUE(Ended()) << c.name;
    EXPECT_THAT(ends_, ElementsAre("Peer connection broken")) << c.name;
    EXPECT_TRUE(
        log_.contains("[info ][HVXUTUNProvider clientStreamHandleEvent]vpn connecton broken"))
        << c.name;
    EXPECT_FALSE(store_->copyValue(kServiceKey)) << c.name;
    TearDown();
  }
}

// A reply length of 65532 can never fit the buffer, so the helper ends without waiting for the
// body.
TEST_F(ProviderTest, AHandshakeReplyThatCanNeverFitEndsAtOnce) {
  ASSERT_FALSE(Handshake(StartRequest(), {{0x00, 0x00, 0xFF, 0xFC, '{'}}).is_null());
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(log_.contains("vpn connecton broken"));
}

// When the client closes the control link, the service is removed and the data channel is closed.
TEST_F(ProviderTest, ControlLinkClosedByTheClientEndsTheProgram) {
  ASSERT_NE(BringUp(), "");
  ASSERT_TRUE(core_->Command("close_ctl"));
  ASSERT_TRUE(Ended());
  EXPECT_THAT(ends_, ElementsAre("Peer connection broken"));
  EXPECT_FALSE(store_->copyValue(kServiceKey));
  EXPECT_FALSE(core_->Next("ptun_closed").is_null());
}

TEST_F(ProviderTest, ASecondStartTearsTheFirstDeviceDown) {
  // The first start's report is held by the core: its completion must not start the second.
  ASSERT_TRUE(core_->Command("post_reply hold"));
  ASSERT_FALSE(Handshake(StartRequest(), {FakeCore::ReplyFrame(HandshakeReply())}).is_null());
  ASSERT_FALSE(core_->Next("post").is_null());
  // Reports after this one are answered again.
  ASSERT_TRUE(core_->Command("post_reply 7b7d"));
  // Clearing ops leaves only the operations of the second start to compare.
  system_->ops.clear();
  HVJSON second = HandshakeReply();
  second["data"]["ipv4"] = "203.0.113.3";
  second["data"]["ipv6"] = "";
  ASSERT_FALSE(Handshake(StartRequest(), {FakeCore::ReplyFrame(second)}).is_null());
  const std::string started = core_->Reply();
  EXPECT_THAT(started, testing::HasSubstr(R"("ifname": "utun2")"));
  EXPECT_THAT(started, testing::HasSubstr(R"("utun_ipv4": "203.0.113.3")"));
  // The second reply has no IPv6 address, so utun2 gets only an IPv4 address before its MTU is set
  // and it is brought up.
  EXPECT_THAT(system_->ops,
              ElementsAre("del utun1 4 203.0.113.2", "del utun1 6 2001:db8:1::2", "open utun2",
                          "add utun2 4 203.0.113.3", "mtu utun2 1400", "up utun2"));
  EXPECT_TRUE(store_->copyValue(kServiceKey));
  // Only one reply: the first start's was never sent.
  RunFor(50);
  // Reply() above consumed the only control message, and nothing came in the next 50 ms.
  EXPECT_FALSE(core_->Seen("ctl"));
  EXPECT_EQ(provider_->state(), HVXUTUNProvider::kRelaying);
}

// A report answered with text that is not JSON still leads to the utun_start reply.
TEST_F(ProviderTest, AFailedReportStillCompletesTheBringUp) {
  ASSERT_TRUE(core_->Command("post_reply 6e6f206a736f6e"));  // "no json"
  EXPECT_THAT(BringUp(), testing::HasSubstr(R"("utun_cmd": "utun_start")"));
}

// dns_gateway "1" in the start request is passed to the report, which then also carries an empty
// match_domains list.
TEST_F(ProviderTest, DnsGatewayAsksForMatchDomains) {
  HVJSON request = StartRequest();
  request["dns_gateway"] = "1";
  ASSERT_FALSE(Handshake(request, {FakeCore::ReplyFrame(HandshakeReply())}).is_null());
  const std::string body = hv_json_get_str(core_->Next("post"), "body");
  EXPECT_THAT(body, testing::HasSubstr(R"("dns_gateway": "1")"));
  EXPECT_THAT(body, testing::HasSubstr(R"("match_domains": [])"));
}

// An include is dropped when an exclude names the same network with the same mask. A prefix length
// matches the equal dotted IPv4 mask, and IPv6 masks match only as identical text.
TEST(ProviderIncludeFilterTest, IncludesNamedByAnExcludeWithTheSameMaskAreLeftOut) {
  struct Case {
    const char* name;
    HVJSON options;
    HVJSON includes4;  // null: unchanged
    HVJSON includes6;
  };
  const std::vector<Case> cases = {
      {"prefix against dotted mask",
       {{"route_includes4", {"10.1.0.0/16", "10.2.0.0/16"}},
        {"route_excludes4", {"10.1.0.0/255.255.0.0"}}},
       {"10.2.0.0/16"},
       nullptr},
      {"a different mask stays",
       {{"route_includes4", {"10.1.0.0/16"}}, {"route_excludes4", {"10.1.0.0/255.255.255.0"}}},
       {"10.1.0.0/16"},
       nullptr},
      {"the later exclude of a network wins",
       {{"route_includes4", {"10.1.0.0/16"}}, {"route_excludes4", {"10.1.0.0/16", "10.1.0.0/24"}}},
       {"10.1.0.0/16"},
       nullptr},
      {"prefix 0 matches an empty mask only",
       {{"route_includes4", {"0.0.0.0/0", "10.0.0.0/x"}}, {"route_excludes4", {"0.0.0.0/0"}}},
       {"10.0.0.0/x"},
       nullptr},
      {"entries without a slash after the first character stay",
       {{"route_includes4", {"/16", "10.1.0.0", 5}}, {"route_excludes4", {"/16", "10.1.0.0"}}},
       {"/16", "10.1.0.0", 5},
       nullptr},
      {"IPv6 masks compare as text",
       {{"route_includes6", {"2001:db8::/32", "2001:db8:1::/48"}},
        {"route_excludes6", {"2001:db8::/32", "2001:db8:1::/064"}}},
       nullptr,
       {"2001:db8:1::/48"}},
      {"no excludes: nothing changes",
       {{"route_includes4", {"10.1.0.0/16"}}},
       {"10.1.0.0/16"},
       nullptr},
  };
  for (const Case& c : cases) {
    HVJSON options = c.options;
    // Works on the options in place.
    HVXUTUNProvider::removeIncludesWhichInExcludesWithOptions(options);
    // A null expectation means that list is not checked in the case.
    if (!c.includes4.is_null()) {
      EXPECT_EQ(options["route_includes4"], c.includes4) << c.name;
    }
    if (!c.includes6.is_null()) {
      EXPECT_EQ(options["route_includes6"], c.includes6) << c.name;
    }
  }
}

}  // namespace
