// The full tunnel through the running core: a python "PTUN" client (the tunnel helper's side)
// and the test gateway, which answers the handshake and carries the packets.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "tests/engine/fake_dns.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/engine/nc_packets.h"
#include "tests/engine/nc_test_util.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {
namespace {

using namespace pkt;

class NCTunnelIntegration : public GatewayCore {
 protected:
  void SetUp() override {
    GatewayCore::SetUp();
    // Shortens the wait between handshake retries to 30 ms so the retry tests finish quickly;
    // TearDown sets it back to 0.
    HVTapTunnelNC::SetRetryMillsForTesting(30);
    HVSession* session = g_hv_session;
    ASSERT_NE(session, nullptr);
    OnlineTunnelSession(session, gateway_->Port(), "10.0.0.0", "10.255.255.255");
  }
  void TearDown() override {
    if (HVSession* session = g_hv_session) {
      // Clears the uid and the state code and brings the interface down so the next test starts
      // from an offline session.
      session->SetUid(0);
      session->SetWhoamiState(0);
      session->NC().IFDown(true);
    }
    HVTapTunnelNC::SetRetryMillsForTesting(0);
    GatewayCore::TearDown();
  }

  // Runs the client with these steps; its report.
  HVJSON Run(const std::string& steps, int timeout_ms = 8000) {
    // The plan is one JSON object; steps must already be JSON array text, since it is spliced in
    // unquoted.
    const std::string plan = "{\"port\": " + std::to_string(port_) +
                             ", \"timeout_ms\": " + std::to_string(timeout_ms) +
                             ", \"steps\": " + steps + "}";
    const ProcessResult run =
        RunProcess({"python3", std::string(HV_SOURCE_DIR) + "/tests/engine/clients/ptun_client.py"},
                   plan, Stderr::kCapture);
    // A failing exit is recorded but the output is still parsed, so the later expectations show
    // what came back.
    EXPECT_EQ(run.status, 0) << run.err;
    return Parse(run.out);
  }
  // The report carries the core's answer as a JSON string, so it is parsed a second time here.
  static HVJSON Answer(const HVJSON& report) { return Parse(hv_json_get_str(report, "answer")); }
  static std::vector<std::string> DownHex(const HVJSON& report) {
    std::vector<std::string> out;
    for (const HVJSON& d : hv_json_get_arr(report, "down"))
      out.push_back(hv_json_get_str(d, "hex"));
    return out;
  }
  std::vector<std::string> UpHex() {
    std::vector<std::string> out;
    for (const HVJSON& r : gateway_->Records("nc_up")) out.push_back(hv_json_get_str(r, "hex"));
    return out;
  }
  // With an empty address Hex("") is empty and find returns 0, so every handshake frame counts;
  // the tests without a utun_ip count all attempts this way.
  size_t Handshakes(const std::string& utun_ip = "") {
    size_t n = 0;
    for (const HVJSON& r : gateway_->Records("frame")) {
      // Only frames with this tag count as handshakes.
      if (hv_json_get_str(r, "tag") != "0x01000002") continue;
      if (hv_json_get_str(r, "body_hex").find(Hex(utun_ip)) != std::string::npos) ++n;
    }
    return n;
  }
};

// 28 bytes of IPv4 and UDP headers plus the payload, so the default packet is 32 bytes; the source
// is the helper address the tests request.
std::string UdpTo(const char* dst, size_t payload = 4) {
  return Ipv4(17, "10.200.0.7", dst, Udp(40000, 9999, std::string(payload, 'p')));
}

TEST_F(NCTunnelIntegration, HandshakeInPiecesThenPacketsBothWays) {
  // With echo the gateway sends each up packet back down, so one packet is seen on both sides.
  gateway_->SetScript(R"({"nc": {"echo": true}})");
  const std::string packet = Hex(UdpTo("10.1.2.3"));
  // The request goes out in five pieces, so the core must put the handshake together before
  // answering.
  const HVJSON report =
      Run(R"([{"request": {"utun_ip": "10.200.0.7", "vpn_host": "x"}, "pieces": 5},
                                {"packet": ")" +
          packet + R"("}, {"wait_answer": true},
                                {"wait_down": 1}])");
  const HVJSON answer = Answer(report);
  EXPECT_EQ(hv_json_get_str(answer, "errcode"), "0");
  const HVJSON* data = hv_json_find(answer, "data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(hv_json_get_str(*data, "ip"), "10.200.0.7");
  EXPECT_EQ(hv_json_get_arr(*data, "dns").size(), 2u);
  EXPECT_EQ(DownHex(report), std::vector<std::string>{packet});
  EXPECT_EQ(hv_json_get_int(hv_json_get_arr(report, "down")[0], "version"), 4);
  EXPECT_EQ(UpHex(), std::vector<std::string>{packet});
  EXPECT_EQ(Handshakes("10.200.0.7"), 1u) << "the request's address goes to the gateway";
  const std::vector<HVJSON> frames = gateway_->Records("frame");
  ASSERT_FALSE(frames.empty());
  // The first recorded frame carries the ticket that OnlineTunnelSession set.
  EXPECT_EQ(hv_json_get_str(frames[0], "ticket_hex"), kNCTestTicket);
}

TEST_F(NCTunnelIntegration, PacketsSentWhileTheHandshakeIsRetriedGoAfterIt) {
  // The first two handshakes are answered by closing the connection and the third succeeds, so
  // three attempts are expected.
  gateway_->SetScript(R"({"nc": {"echo": true},
      "replies": {"0x01000002": [{"fault": "close"}, {"fault": "close"}, "tunnel_ok"]}})");
  const std::string packet = Hex(UdpTo("10.9.9.9"));
  // The packet step comes before wait_answer, so the packet is sent while the handshake is still
  // being retried; it must reach the gateway once, after the tunnel is up.
  const HVJSON report = Run(R"([{"request": {"utun_ip": "10.200.0.9"}}, {"packet": ")" + packet +
                            R"("}, {"wait_answer": true}, {"wait_down": 1}])");
  EXPECT_EQ(hv_json_get_str(Answer(report), "errcode"), "0");
  EXPECT_EQ(Handshakes("10.200.0.9"), 3u) << "every retry carries the helper's address";
  EXPECT_EQ(UpHex(), std::vector<std::string>{packet});
  EXPECT_EQ(DownHex(report), std::vector<std::string>{packet});
}

TEST_F(NCTunnelIntegration, UpFramesOutside25To1502EndTheStream) {
  gateway_->SetScript(R"({"nc": {"echo": true}})");
  struct Case {
    uint32_t frame_len;
    bool passes;
  };
  // The frame length is the packet plus 4; 24 and 1503 lie just outside 25 to 1502, and the other
  // two sit on its edges.
  for (const Case& c : {Case{24, false}, Case{1503, false}, Case{25, true}, Case{1502, true}}) {
    gateway_->SetScript(R"({"nc": {"echo": true}})");
    const size_t packet_len = c.frame_len - 4;
    // A 20- or 21-byte packet cannot hold UDP's 28 header bytes, so those are bare IPv4 with
    // protocol 253 and 0 or 1 payload bytes; frame 25 gives packet 21 with one 'x'. Larger ones
    // are UDP with packet_len - 28 payload bytes.
    const std::string packet =
        packet_len == 20 || packet_len == 21
            ? Ipv4(253, "10.200.0.7", "10.1.2.3", std::string(packet_len - 20, 'x'))
            : UdpTo("10.1.2.3", packet_len - 28);
    ASSERT_EQ(packet.size(), packet_len);
    // A rejected frame must close the stream, so the client then waits for the close instead of a
    // down packet.
    const std::string wait = c.passes ? R"({"wait_down": 1})" : R"({"wait_closed": true})";
    // The packet goes after the answer here, so only the frame length decides the outcome.
    const HVJSON report = Run(R"([{"request": {}}, {"wait_answer": true}, {"packet": ")" +
                              Hex(packet) + R"("}, )" + wait + "]");
    EXPECT_EQ(hv_json_get_bool(report, "closed"), !c.passes) << c.frame_len;
    EXPECT_EQ(DownHex(report).size(), c.passes ? 1u : 0u) << c.frame_len;
    EXPECT_EQ(UpHex().size(), c.passes ? 1u : 0u) << c.frame_len;
  }
}

TEST_F(NCTunnelIntegration, TheSixthBrokenConnectionAnswersTheNetworkError) {
  // A single fault, not a list, closes the connection of every handshake.
  gateway_->SetScript(R"({"replies": {"0x01000002": {"fault": "close"}}})");
  const HVJSON report = Run(R"([{"request": {"utun_ip": ""}}, {"wait_closed": true}])");
  const HVJSON answer = Answer(report);
  EXPECT_EQ(hv_json_get_str(answer, "errcode"), "268435455");
  EXPECT_FALSE(hv_json_get_str(answer, "errmsg").empty());
  EXPECT_TRUE(hv_json_get_bool(report, "closed"));
  // Six attempts in all, and only then the error answer checked above.
  EXPECT_EQ(Handshakes(), 6u);
}

TEST_F(NCTunnelIntegration, ARefusedSessionEndsTheTunnelAndSetsTheStateCode) {
  // A nonzero result in the handshake reply refuses the session; the core passes that result on as
  // the errcode.
  gateway_->SetScript(R"({"replies": {"0x01000002": {"result": 33555460}}})");
  const HVJSON report = Run(R"([{"request": {}}, {"wait_closed": true}])");
  EXPECT_EQ(hv_json_get_str(Answer(report), "errcode"), "33555460");
  EXPECT_TRUE(hv_json_get_bool(report, "closed"));
  EXPECT_EQ(g_hv_session->WhoamiState(), HV_ERR_SESSION_INVALID);
  EXPECT_EQ(Handshakes(), 1u) << "a refusal is not retried";
}

TEST_F(NCTunnelIntegration, AnAnswerLongerThanTheFrameBufferArrivesWhole) {
  std::string dns;
  for (int i = 0; i < 1500; ++i) {
    dns += std::string(i ? ", " : "") + R"({"str": "10.1.)" + std::to_string(i / 250) + "." +
           std::to_string(i % 250) + R"("})";
  }
  gateway_->SetScript(R"({"replies": {"0x01000002": {"result": 0, "tlv": [{"str": "10.200.0.7"},
      {"list": [)" + dns +
                      "]}]}}}");
  const HVJSON report = Run(R"([{"request": {}}, {"wait_answer": true}])");
  EXPECT_GT(hv_json_get_int(report, "answer_len"), 16384);
  const HVJSON answer = Answer(report);
  EXPECT_EQ(hv_json_get_str(answer, "errcode"), "0");
  EXPECT_EQ(hv_json_get_arr(*hv_json_find(answer, "data"), "dns").size(), 1500u);
}

TEST_F(NCTunnelIntegration, DownFramesCarryTheirVersionNibbleAndMalformedOnesAreDropped) {
  std::string odd = UdpTo("10.200.0.7");
  // 0x55 puts 5 in the version nibble; the packet must still be delivered and reported with
  // version 5.
  odd[0] = char(0x55);
  const std::string good = Ipv4(17, "10.1.2.3", "10.200.0.7", Udp(9999, 40000, "down"));
  // A frame whose length field is 2, less than the 4 bytes the field always counts, followed by
  // two body bytes; it must be dropped.
  const std::string short_frame = "0100000a00000002abcd";
  const std::string big_packet(16377, '\x45');
  // 0x3FFD is 16381, the 16377-byte packet plus 4; this frame must be dropped too.
  const std::string big_frame =
      "0100000a" + Hex(std::string{0, 0, 0x3F, char(0xFD)}) + "00000000" + Hex(big_packet);
  // The length fits one byte: good is 32 bytes, so the field is 36.
  const std::string good_frame =
      "0100000a" + Hex(std::string{0, 0, 0, char(good.size() + 4)}) + "00000000" + Hex(good);
  // The raw stream holds the short, big and good frames back to back after the odd packet, and
  // only odd and good may arrive, with the stream still open.
  gateway_->SetScript(R"({"nc": {"down_hex": [")" + Hex(odd) + R"("], "raw_hex": ")" + short_frame +
                      big_frame + good_frame + R"("}})");
  const HVJSON report = Run(R"([{"request": {}}, {"wait_answer": true}, {"wait_down": 2},
                                {"pause_ms": 100}])");
  EXPECT_EQ(DownHex(report), (std::vector<std::string>{Hex(odd), Hex(good)}));
  const HVJSON& down = hv_json_get_arr(report, "down");
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(hv_json_get_int(down[0], "version"), 5);
  EXPECT_EQ(hv_json_get_int(down[1], "version"), 4);
  EXPECT_FALSE(hv_json_get_bool(report, "closed"));
}

TEST_F(NCTunnelIntegration, AHostCheckWaitsForTheResolverThreadNotTheCoreThread) {
  FakeDns dns;
  dns.Answer("alias.gw.test", "127.0.0.1");
  dns.Hold("alias.gw.test");
  // The datagram holds the 8 bytes of "SFL3VPN" and its nul, a big-endian 3, 8 zero bytes and the
  // nul-ended host name to look up.
  std::string check = std::string("SFL3VPN", 8) + std::string("\0\0\0\x03", 4) +
                      std::string(8, '\0') + "alias.gw.test" + std::string(1, '\0');
  const std::string packet = Ipv4(17, "10.200.0.7", "1.1.1.1", Udp(6002, 1111, check));
  HVJSON report;
  std::thread client([&] {
    report = Run(R"([{"request": {}}, {"wait_answer": true}, {"packet": ")" + Hex(packet) +
                 R"("}, {"wait_down": 1}])");
  });
  // The lookup has started but is held, so the core must not be waiting on it.
  ASSERT_TRUE(dns.WaitInFlight("alias.gw.test"));
  OnCore([] {});  // the core thread answers while the name is being looked up
  dns.Release("alias.gw.test");
  client.join();
  const HVJSON& down = hv_json_get_arr(report, "down");
  ASSERT_EQ(down.size(), 1u);
  const std::string reply = hv_json_get_str(down[0], "hex");
  // Offsets are in hex digits, two per byte: 40 is byte 20, the UDP source port, and 44 is byte
  // 22.
  EXPECT_EQ(reply.substr(40, 4), "0457") << "from port 1111";
  EXPECT_EQ(reply.substr(44, 4), "1772") << "to the querier's port 6002";
  // Byte 28 starts the UDP payload; the reply opens with the same 8-byte text as the query.
  EXPECT_EQ(reply.substr(56, 16), Hex(std::string("SFL3VPN", 8)));
  EXPECT_EQ(reply.substr(72, 8), "00000001") << "the name resolves to the gateway's address";
  EXPECT_TRUE(UpHex().empty()) << "the control datagram never reaches the gateway";
}

// One gateway frame (12-byte head and body) from a local peer of the relay; empty when none came.
std::string ReadGatewayFrame(LocalClient& client) {
  // Bytes 4 to 7 are a big-endian length counting the head's last 4 bytes plus the body, so len -
  // 4 more bytes follow; below 4 the head alone is returned.
  const std::string head = client.Read(12);
  if (head.size() != 12) return "";
  const uint32_t len = (uint32_t(uint8_t(head[4])) << 24) | (uint32_t(uint8_t(head[5])) << 16) |
                       (uint32_t(uint8_t(head[6])) << 8) | uint8_t(head[7]);
  return len < 4 ? head : head + client.Read(len - 4);
}

// Type 0x000A with length packet + 4, the 4 zero bytes after it counted in that length.
std::string DataFrame(const std::string& packet) {
  return Be16(0x0100) + Be16(0x000A) + Be16(0) + Be16(uint16_t(packet.size() + 4)) +
         std::string(4, '\0') + packet;
}

// A local peer that speaks gateway frames has its tunnel relayed: its packets are inspected on
// the way up (a refused one is consumed and the next one goes) and DNS answers on the way down.
TEST_F(NCTunnelIntegration, ARelayedTunnelIsInspectedBothWays) {
  const std::string dns = Ipv4(17, "10.1.2.53", "10.200.0.7",
                               Udp(53, 5353, DnsAnswerA(9, "intra.corp.test", "10.1.2.80")));
  gateway_->SetScript(R"({"nc": {"echo": true, "down_hex": [")" + Hex(dns) + R"("]}})");
  LocalClient client(port_);
  std::string handshake = Be16(0x0100) + Be16(0x0002) + Be16(0) + Be16(32) + std::string(32, '\0');
  ASSERT_TRUE(client.Send(handshake));
  const std::string answer = ReadGatewayFrame(client);
  ASSERT_GE(answer.size(), 12u);
  // The top bit of the first field is masked off, so the answer matches whether it is set or not.
  EXPECT_EQ(Get16(answer, 0) & 0x7FFF, 0x0100);
  EXPECT_EQ(Get16(answer, 2), 0x0002);

  const std::string refused = Ipv4(6, "10.200.0.7", "192.0.2.9", Tcp(40000, 443, 0x02, 7777));
  const std::string passed = UdpTo("10.1.2.3");
  // Both frames go in one write, so the core must split them and carry on after consuming the
  // refused one.
  ASSERT_TRUE(client.Send(DataFrame(refused) + DataFrame(passed)));
  std::string reset, echo, marked;
  // Three frames come down in no fixed order: the reset for the SYN, the echo of passed and the
  // scripted DNS answer, each sorted by its content.
  for (int i = 0; i < 3; ++i) {
    const std::string frame = ReadGatewayFrame(client);
    ASSERT_GT(frame.size(), 12u + 20u) << "frame " << i;
    EXPECT_EQ(frame.substr(0, 4), Be16(0x0100) + Be16(0x000A));
    const std::string packet = frame.substr(12);
    EXPECT_TRUE(ChecksumsValid(packet));
    // Byte 9 is the IPv4 protocol, 6 for TCP; bytes 20 and 21 are the transport source port, 53
    // for the DNS answer.
    if (packet[9] == 6)
      reset = packet;
    else if (Get16(packet, 20) == 53)
      marked = packet;
    else
      echo = packet;
  }
  // A 20-byte IPv4 header plus a 20-byte TCP header, with no payload.
  ASSERT_EQ(reset.size(), 40u) << "the SYN outside the tables is answered with a reset";
  // Byte 33 is the TCP flags byte; 0x14 is RST with ACK.
  EXPECT_EQ(uint8_t(reset[33]), 0x14);
  EXPECT_EQ(echo, passed) << "the frame behind the refused one went on";
  // The size is unchanged, so marking the answer changes bits and not its length.
  ASSERT_EQ(marked.size(), dns.size());
  EXPECT_EQ(uint8_t(marked[28 + 2]) & 0x04, 0x04) << "the answer is marked authoritative";
  // Only passed went up; the refused SYN never reached the gateway.
  EXPECT_EQ(UpHex(), std::vector<std::string>{Hex(passed)});
}

}  // namespace
}  // namespace hvtest
