// The data channel's framing: the handshake request, its reply and the packet frames.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "helper/provider/hvx_relay.h"
#include "platform/tun/hv_tun.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a data-channel frame: a big-endian length counting the packet plus the four bytes of
// version word, the version byte, three zeros, then the packet. A 40-byte packet gives length 44
// and a 48-byte frame.
Bytes Frame(uint8_t version, const Bytes& packet) {
  Bytes out = {0, 0, 0, 0, version, 0, 0, 0};
  const uint32_t n = static_cast<uint32_t>(packet.size() + 4);
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Same counting pattern as the provider test's packets; 0x45 and 0x60 start IPv4 and IPv6 packets.
Bytes RelayPacket(uint8_t first, size_t length) {
  Bytes p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(first + i);
  return p;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One delivered packet and its family; the defaulted == lets vectors of them be compared whole.
struct Delivered {
  Bytes packet;
  uint32_t family;
  bool operator==(const Delivered&) const = default;
};

// Copies the packets out of the list, so the results stay valid after the list is cleared or
// refilled.
std::vector<Delivered> Packets(const HVXPacketList& list) {
  std::vector<Delivered> out;
  for (size_t i = 0; i < list.size(); ++i) {
    out.push_back({Bytes(list.data(i), list.data(i) + list.length(i)), list.family(i)});
  }
  return out;
}

// hvx_relay_cut delivers only whole frames and reports how many bytes it used. Versions 4 and 6
// become INET and INET6, version 5 is skipped, and a bad length word marks the stream broken after
// the frames before it.
TEST(RelayTest, CutsCompleteFramesOnly) {
  const Bytes a = RelayPacket(0x45, 40);
  const Bytes b = RelayPacket(0x60, 60);
  const Bytes c = RelayPacket(0x45, 30);
  const Bytes third = Frame(4, c);
  // 17 of the 38 bytes of c's frame.
  const Bytes half(third.begin(), third.begin() + 17);
  struct Case {
    const char* name;
    Bytes held;
    std::vector<Delivered> packets;
    size_t consumed;
    bool broken;
  };
  // Consumed counts are frame sizes: 48 for a (40 + 8), 68 for b and 38 for c. An 8-byte frame
  // with an empty packet is cut only when more bytes follow it. The longest frame that fits fills
  // HVX_RELAY_BUFFER_SIZE exactly.
  const std::vector<Case> cases = {
      {"two and a half frames",
       Join({Frame(4, a), Frame(6, b), half}),
       {{a, HV_UTUN_FAMILY_INET}, {b, HV_UTUN_FAMILY_INET6}},
       48 + 68,
       false},
      {"version 5 is consumed, its neighbours delivered",
       Join({Frame(4, a), Frame(5, b), Frame(6, c)}),
       {{a, HV_UTUN_FAMILY_INET}, {c, HV_UTUN_FAMILY_INET6}},
       48 + 68 + 38,
       false},
      {"an empty packet alone waits for more", Frame(4, {}), {}, 0, false},
      {"an empty packet with more behind it goes",
       Join({Frame(4, {}), Frame(4, a)}),
       {{{}, HV_UTUN_FAMILY_INET}, {a, HV_UTUN_FAMILY_INET}},
       8 + 48,
       false},
      {"eight bytes of header only", Bytes(third.begin(), third.begin() + 8), {}, 0, false},
      {"a length below the word",
       Join({Frame(4, a), {0, 0, 0, 3, 4, 0, 0, 0, 1, 2}}),
       {{a, HV_UTUN_FAMILY_INET}},
       48,
       true},
      {"a length beyond the buffer", {0, 1, 0, 0, 4, 0, 0, 0, 9}, {}, 0, true},
      {"the longest frame that fits",
       Frame(4, RelayPacket(1, HVX_RELAY_MAX_BODY - 4)),
       {{RelayPacket(1, HVX_RELAY_MAX_BODY - 4), HV_UTUN_FAMILY_INET}},
       HVX_RELAY_BUFFER_SIZE,
       false},
  };
  for (const Case& c : cases) {
    HVXPacketList list;
    const HVXRelayCut cut = hvx_relay_cut(c.held.data(), c.held.size(), list);
    EXPECT_EQ(Packets(list), c.packets) << c.name;
    EXPECT_EQ(cut.consumed, c.consumed) << c.name;
    EXPECT_EQ(cut.broken, c.broken) << c.name;
  }
}

// Frames cut out of a stream that arrives in random pieces, the way the helper holds what it
// read in one buffer, give the packets in order whatever the split.
TEST(RelayTest, RandomPiecesGiveThePacketsInOrder) {
  // Fixed seeds make the packet sizes and the splits the same on every run.
  std::mt19937 rng(20240611);
  std::vector<Delivered> sent;
  Bytes stream;
  for (int i = 0; i < 200; ++i) {
    // From i = 3, every seventh frame is version 5 and is left out of the expected packets.
    const uint8_t version = (i % 7 == 3) ? 5 : (i % 2 == 0 ? 4 : 6);
    const Bytes p = RelayPacket(static_cast<uint8_t>(i), 20 + rng() % 1480);
    const Bytes f = Frame(version, p);
    stream.insert(stream.end(), f.begin(), f.end());
    if (version != 5)
      sent.push_back({p, version == 4 ? HV_UTUN_FAMILY_INET : HV_UTUN_FAMILY_INET6});
  }
  for (int round = 0; round < 20; ++round) {
    Bytes held;
    std::vector<Delivered> got;
    size_t at = 0;
    while (at < stream.size()) {
      // Pieces of 1 to 3000 bytes, so frames (28 to 1507 bytes) arrive whole, split, or several at
      // once.
      const size_t n = std::min<size_t>(1 + rng() % 3000, stream.size() - at);
      held.insert(held.end(), stream.begin() + at, stream.begin() + at + n);
      at += n;
      HVXPacketList list;
      const HVXRelayCut cut = hvx_relay_cut(held.data(), held.size(), list);
      ASSERT_FALSE(cut.broken);
      for (Delivered& d : Packets(list)) got.push_back(std::move(d));
      // Drops exactly what was cut and keeps the partial frame for the next piece, as the helper's
      // buffer does.
      held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(cut.consumed));
    }
    EXPECT_EQ(got, sent);
    // A lone empty-packet frame never stays behind here: every frame above holds a packet.
    EXPECT_TRUE(held.empty());
  }
}

TEST(RelayTest, OutgoingFrameOfA60BytePacket) {
  const Bytes p = RelayPacket(0x45, 60);
  // The leading 9 shows that the frame is appended behind existing bytes.
  Bytes out = {9};
  hvx_relay_append_frame(out, p.data(), p.size());
  // 60 + 4 = 64 = 0x40 in the length word, then a zero version word.
  const Bytes want = Join({{9, 0x00, 0x00, 0x00, 0x40, 0, 0, 0, 0}, p});
  EXPECT_EQ(out, want);
}

// The list holds its packets as the frames that go out: the same bytes as frames appended one by
// one, kept whole when it grows past its buffer (packets larger than the first buffer included)
// and when it is cleared and filled again in its old memory.
TEST(RelayTest, PacketListHoldsItsPacketsAsOutgoingFrames) {
  std::mt19937 rng(7);
  HVXPacketList list;
  for (int round = 0; round < 3; ++round) {
    list.clear();
    Bytes want;
    std::vector<Delivered> packets;
    for (int i = 0; i < 40; ++i) {
      const Bytes p =
          RelayPacket(static_cast<uint8_t>(i + round), i == 3 ? 9000 : 1 + rng() % 2000);
      const uint32_t family = i % 2 == 0 ? HV_UTUN_FAMILY_INET : HV_UTUN_FAMILY_INET6;
      if (i % 3 == 0) {
        list.add(p.data(), p.size(), family);
      } else {
        // The device's way: it reads behind the frame head, its own header in the head's word.
        uint8_t* at = list.reserve(p.size() + 10);
        std::fill(at - 4, at, 0xEE);
        std::copy(p.begin(), p.end(), at);
        list.commit(p.size(), family);
      }
      hvx_relay_append_frame(want, p.data(), p.size());
      packets.push_back({p, family});
    }
    EXPECT_EQ(Packets(list), packets) << round;
    EXPECT_EQ(Bytes(list.frames(), list.frames() + list.frameBytes()), want) << round;
    // Frame bytes minus 8 header bytes per packet, which is the sum of the packet lengths.
    EXPECT_EQ(list.totalBytes(), want.size() - 8 * packets.size()) << round;
  }
}

// The handshake request is "PTUN", a 4-byte length of the JSON text, then the JSON with the port
// as a string. Ports 0 and 1 become 443, and 2 stays.
TEST(RelayTest, HandshakeRequest) {
  struct Case {
    std::string host;
    int64_t port;
    std::string ip;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"gw.example", 8443, "", R"({"utun_ip": "", "vpn_host": "gw.example", "vpn_port": "8443"})"},
      {"gw.example", 0, "", R"({"utun_ip": "", "vpn_host": "gw.example", "vpn_port": "443"})"},
      {"gw.example", 1, "", R"({"utun_ip": "", "vpn_host": "gw.example", "vpn_port": "443"})"},
      {"", 2, "10.0.0.1", R"({"utun_ip": "10.0.0.1", "vpn_host": "", "vpn_port": "2"})"},
  };
  for (const Case& c : cases) {
    const Bytes got = hvx_relay_handshake(c.host, c.port, c.ip);
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "PTUN");
    EXPECT_EQ(hvx_relay_get_int32(got.data(), 4), c.json.size());
    EXPECT_EQ(std::string(got.begin() + 8, got.end()), c.json);
  }
}

// The reply is a 4-byte length and its JSON body, with no magic. For every prefix of the stream,
// nothing is consumed until the whole body is present. After that, exactly length + 4 bytes are
// consumed, leaving the frame behind for the packet cutter.
TEST(RelayTest, HandshakeReplyAssemblesAndKeepsWhatFollows) {
  const std::string json = R"({"errcode": 0, "data": {"ip": "203.0.113.2"}})";
  Bytes held = {0, 0, 0, static_cast<uint8_t>(json.size())};
  held.insert(held.end(), json.begin(), json.end());
  const Bytes behind = Frame(4, RelayPacket(0x45, 20));
  held.insert(held.end(), behind.begin(), behind.end());
  for (size_t have = 0; have <= held.size(); ++have) {
    const uint8_t* body = nullptr;
    size_t length = 0;
    const HVXRelayCut cut = hvx_relay_reply(held.data(), have, &body, &length);
    ASSERT_FALSE(cut.broken) << have;
    if (have < json.size() + 4) {
      EXPECT_EQ(cut.consumed, 0u) << have;
      continue;
    }
    EXPECT_EQ(cut.consumed, json.size() + 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), length), json);
  }
  // A length that can never fit counts as broken at once rather than waiting for more bytes.
  const Bytes too_long = {0, 0, 0xFF, 0xFC};  // 65532: can never fit
  const uint8_t* body = nullptr;
  size_t length = 0;
  EXPECT_TRUE(hvx_relay_reply(too_long.data(), too_long.size(), &body, &length).broken);
}

// The device header's last two bytes carry the link protocol: 0x0800 for INET and 0x86DD for
// INET6. Any other value, such as 0x0806, reads back as family 0.
TEST(RelayTest, FamilyWordsMapToTheLinkProtocols) {
  uint8_t header[HV_TUN_HEADER_SIZE];
  hv_tun_put_header(header, HV_UTUN_FAMILY_INET);
  EXPECT_EQ(Bytes(header, header + 4), (Bytes{0, 0, 0x08, 0x00}));
  hv_tun_put_header(header, HV_UTUN_FAMILY_INET6);
  EXPECT_EQ(Bytes(header, header + 4), (Bytes{0, 0, 0x86, 0xDD}));
  EXPECT_EQ(hv_tun_header_family(header), HV_UTUN_FAMILY_INET6);
  const uint8_t arp[4] = {0, 0, 0x08, 0x06};
  EXPECT_EQ(hv_tun_header_family(arp), 0u);
}

}  // namespace
