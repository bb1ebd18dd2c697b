// The core port's first-bytes classifier, the SOCKS request readers and the length-prefixed
// frames of the local channels, on byte strings alone.

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/hub/hv_tap_first_bytes.h"
#include "core/engine/tunnel/hv_tap_framing.h"
#include "tests/engine/core_fixture.h"

namespace {

// The data passed is capped at HV_HUB_HEAD_BYTES, while the third argument carries the full byte
// count; tag may be null when the caller does not want it.
HVHubKind Classify(const std::string& bytes, uint32_t* tag = nullptr) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  return hv_tap_hub_classify(data, std::min(bytes.size(), HV_HUB_HEAD_BYTES), bytes.size(), tag);
}

// A TLS record holding a ClientHello of body bytes (the header says so; the body is filler).
std::string ClientHello(size_t body, size_t keep) {
  // TLS record header then handshake header: type 0x16, version 3.1, a two-byte record length of
  // body + 4, handshake type 1 and a three-byte body length. Example: body 200 gives record length
  // 204 and handshake length 200, so the whole record is 5 + 4 + 200 = 209 bytes.
  std::string record = {'\x16',
                        '\x03',
                        '\x01',
                        char((body + 4) >> 8),
                        char((body + 4) & 0xFF),
                        '\x01',
                        char(body >> 16),
                        char((body >> 8) & 0xFF),
                        char(body & 0xFF)};
  record += std::string(body, 'h');
  // Cutting to keep bytes stands for a record that has only partly arrived.
  return record.substr(0, keep);
}

// The cases fix minimum lengths: four-letter magics need five bytes, PTUN and PMSG need eight, and
// TPCONN needs its CRLF pair, ten bytes in all. Case matters, and a ClientHello counts only once
// every byte its header declares is present (209 yes, 208 no).
TEST(HubFirstBytes, EachBeginningIsTheKindItLooksLike) {
  struct Case {
    const char* name;
    std::string bytes;
    HVHubKind kind;
  } cases[] = {
      {"four bytes", "PAIR", HVHubKind::kUnknown},
      {"PAIR and one byte", "PAIRx", HVHubKind::kPAIR},
      {"QDNS at five", "QDNSx", HVHubKind::kQDNS},
      {"JRPC at five", std::string("JRPC\0", 5), HVHubKind::kJRPC},
      {"PTUN needs eight", "PTUNxyz", HVHubKind::kUnknown},
      {"PTUN at eight", "PTUNxyzw", HVHubKind::kPTUN},
      {"PMSG needs eight", "PMSG123", HVHubKind::kUnknown},
      {"PMSG at eight", "PMSG1234", HVHubKind::kPMSG},
      {"TPCONN", "TPCONN\r\n\r\n", HVHubKind::kTPCONN},
      {"TPCONN needs ten", "TPCONN\r\n\r", HVHubKind::kUnknown},
      {"T and something else", "TXCONN\r\n\r\n", HVHubKind::kUnknown},
      {"a magic in other case", "pmsg1234", HVHubKind::kUnknown},
      {"ClientHello whole", ClientHello(200, 209), HVHubKind::kTLS},
      {"ClientHello short of its last byte", ClientHello(200, 208), HVHubKind::kUnknown},
      {"ClientHello cut after 100 bytes", ClientHello(200, 100), HVHubKind::kUnknown},
      {"a TLS record that is no ClientHello", "\x16\x03\x01\x00\x04\x02\x00\x00\x00\x00\x00",
       HVHubKind::kUnknown},
      {"plain text", "HELLO, core", HVHubKind::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(c.bytes), c.kind) << c.name;
  }
}

// The tag is expected to stay 0 whenever the frame is not relayed, and seven bytes are too few
// even with a first byte that the eight-byte cases accept.
TEST(HubFirstBytes, RawGatewayFramesAreRelayedByTheirTagFamily) {
  struct Case {
    std::string bytes;
    bool relay;
    uint32_t tag;
  } cases[] = {
      {std::string("\x82\x00\x02\x03\x00\x00\x00\x04", 8), true, 0x02000000},
      {std::string("\x00\x13\x00\x0F\x00\x00\x00\x04", 8), true, 0x00130000},
      {std::string("\x01\x00\x00\x02\x00\x00\x00\x04", 8), true, 0x01000000},
      {std::string("\x91\x00\x00\x01\x00\x00\x00\x04", 8), true, 0x11000000},
      {std::string("\x02\x00\x02\x03\x00\x00\x00", 7), false, 0},  // needs eight
      {std::string("\x03\x00\x02\x03\x00\x00\x00\x04", 8), false, 0},
      {std::string("\x02\x01\x02\x03\x00\x00\x00\x04", 8), false, 0},
  };
  for (const Case& c : cases) {
    uint32_t tag = 0;
    const HVHubKind kind = Classify(c.bytes, &tag);
    // The first byte is printed as a number so that a failing case can be identified.
    EXPECT_EQ(kind == HVHubKind::kRelay, c.relay) << int(uint8_t(c.bytes[0]));
    EXPECT_EQ(tag, c.tag);
  }
}

// A greeting counts only when the bytes end exactly after the number of methods it declares: one
// method short fails, and a request sent right behind the greeting fails too.
TEST(HubFirstBytes, Socks5GreetingMustBeWholeAndAlone) {
  struct Case {
    std::string bytes;
    bool greeting;
  } cases[] = {
      {std::string("\x05\x01\x00", 3), true},
      {std::string("\x05\x02\x00\x02", 4), true},
      {std::string("\x05\x02\x00", 3), false},                  // one method short
      {std::string("\x05\x01\x00\x05\x01\x00\x01", 7), false},  // a request right behind it
      {std::string("\x05\x01", 2), false},
      {std::string("\x04\x01\x00", 3), false},
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // Both length arguments are the string size, so the head and the total cover the same bytes.
    EXPECT_EQ(hv_tap_socks5_greeting(data, c.bytes.size(), c.bytes.size()), c.greeting)
        << c.bytes.size();
  }
}

TEST(HubFirstBytes, Socks4RequestsAreReadOnlyAsFarAsTheyArrived) {
  // Version 4, command 1 and port 80, shared by every case except the one with command 3.
  const std::string head("\x04\x01\x00\x50", 4);
  struct Case {
    const char* name;
    std::string bytes;
    HVSocks4Parse result;
    std::string host;
    size_t length;
  } cases[] = {
      {"address and user", head + std::string("\x0A\x01\x02\x03", 4) + "bob" + '\0',
       HVSocks4Parse::kComplete, "10.1.2.3", 12},
      {"SOCKS4A", head + std::string("\x00\x00\x00\x01", 4) + "bob" + '\0' + "far.example" + '\0',
       HVSocks4Parse::kComplete, "far.example", 24},
      {"SOCKS4A with data behind it",
       head + std::string("\x00\x00\x00\x01", 4) + '\0' + "far.example" + '\0' + "GET",
       HVSocks4Parse::kComplete, "far.example", 21},
      {"user id not ended yet", head + std::string("\x0A\x01\x02\x03", 4) + "bo",
       HVSocks4Parse::kNeedMore, "", 0},
      {"host name not ended yet",
       head + std::string("\x00\x00\x00\x01", 4) + '\0' + std::string(100, 'a'),
       HVSocks4Parse::kNeedMore, "", 0},
      {"user id that never ends", head + std::string("\x0A\x01\x02\x03", 4) + std::string(600, 'u'),
       HVSocks4Parse::kBad, "", 0},
      {"host name too long to keep",
       head + std::string("\x00\x00\x00\x01", 4) + '\0' + std::string(128, 'a') + '\0',
       HVSocks4Parse::kBad, "", 0},
      {"empty host name", head + std::string("\x00\x00\x00\x01", 4) + '\0' + '\0',
       HVSocks4Parse::kBad, "", 0},
      {"command 3", std::string("\x04\x03\x00\x50\x0A\x01\x02\x03", 8) + '\0',
       HVSocks4Parse::kNotSocks4, "", 0},
  };
  // length is the number of request bytes consumed: 8 + "bob" + NUL = 12; SOCKS4A adds
  // "far.example" + NUL for 24; with an empty user id it is 8 + 1 + 12 = 21, leaving "GET" unread.
  // An unterminated 600-byte user id and a 128-character host are kBad, while 100 unterminated
  // host characters are still kNeedMore.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes live in a buffer of exactly their size: a read past them is an ASan error.
    std::unique_ptr<uint8_t[]> data(new uint8_t[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), data.get());
    HV_SOCKS4_REQUEST request;
    EXPECT_EQ(hv_tap_socks4_parse(data.get(), c.bytes.size(), &request), c.result);
    if (c.result != HVSocks4Parse::kComplete) continue;
    EXPECT_EQ(std::string(request.host), c.host);
    EXPECT_EQ(request.port, 80);
    EXPECT_EQ(request.length, c.length);
    // raw holds bytes 2 to 7 of the request, the port and the IPv4 address, as they arrived.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request.raw), 6), c.bytes.substr(2, 6));
  }
}

// Feeds bytes into an input buffer in random pieces, calling step after each piece until it
// reports something other than kNeedMore.
HVFrameStatus Feed(const std::string& bytes, unsigned seed,
                   const std::function<HVFrameStatus(evbuffer*)>& step) {
  evbuffer* input = evbuffer_new();
  std::mt19937 random(seed);
  HVFrameStatus status = HVFrameStatus::kNeedMore;
  size_t off = 0;
  // Stops at the first status other than kNeedMore, or when the bytes run out, in which case
  // kNeedMore is returned.
  while (status == HVFrameStatus::kNeedMore && off < bytes.size()) {
    // Pieces are 1 to 7 bytes from a seeded generator, so each split can be reproduced; with 3
    // bytes left and a draw of 6, only 3 are added.
    const size_t n = std::min(bytes.size() - off, size_t(random() % 7 + 1));
    evbuffer_add(input, bytes.data() + off, n);
    off += n;
    status = step(input);
  }
  // Whatever step left unread is freed along with the buffer.
  evbuffer_free(input);
  return status;
}

TEST(LocalFrames, AJsonRpcRequestIsCollectedAcrossAnySplit) {
  const std::string request = R"({"jsonrpc": "2.0", "method": "get_debug", "id": 7})";
  for (unsigned seed = 0; seed < 20; ++seed) {
    HV_TAP_CTX ctx{};
    // Framed adds the length prefix; each of the 20 seeds splits the frame differently.
    const HVFrameStatus status = Feed(hvtest::Framed(request), seed, [&](evbuffer* input) {
      return hv_tap_jrpc_collect(&ctx, input);
    });
    ASSERT_EQ(status, HVFrameStatus::kComplete) << seed;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ctx.upload), ctx.upload_len), request);
    // Resets the context's upload before ctx goes out of scope and the next seed starts.
    hv_tap_ctx_set_upload(&ctx, 0, nullptr);
  }
  HV_TAP_CTX ctx{};
  // The header declares a length beyond what collect accepts, so it gives up with kTooLarge and,
  // as checked next, stores no upload.
  EXPECT_EQ(Feed(std::string("\x00\x40\x00\x01{", 5), 1,
                 [&](evbuffer* input) { return hv_tap_jrpc_collect(&ctx, input); }),
            HVFrameStatus::kTooLarge);
  EXPECT_EQ(ctx.upload, nullptr);
}

// By the cases: peer_port defaults to 0 and timeout to 5; both may be JSON numbers or strings; a
// timeout of 2 comes back as 5; 65537 keeps its low 16 bits, 1; text that is not JSON still
// completes, with the defaults.
TEST(LocalFrames, APairHandshakeSaysWhoAndHowLong) {
  struct Case {
    const char* name;
    std::string json;
    uint16_t peer_port;
    int timeout;
  } cases[] = {
      {"first endpoint, timeout as text", R"({"timeout": "10", "name": "app"})", 0, 10},
      {"second endpoint, numbers", R"({"timeout": 7, "peer_port": 40001})", 40001, 7},
      {"port as text", R"({"peer_port": "40002"})", 40002, 5},
      {"short timeout", R"({"timeout": "2"})", 0, 5},
      {"port beyond 16 bits keeps its low half", R"({"peer_port": 65537})", 1, 5},
      {"not JSON", "peer_port=1", 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned seed = 0; seed < 5; ++seed) {
      HV_PAIR_HANDSHAKE handshake{};
      // The trailing "after" means the handshake must stop at the frame's end and still report
      // kComplete.
      const HVFrameStatus status = Feed(hvtest::Framed(c.json) + "after", seed, [&](evbuffer* in) {
        return hv_tap_pair_handshake(in, &handshake);
      });
      ASSERT_EQ(status, HVFrameStatus::kComplete);
      EXPECT_EQ(handshake.peer_port, c.peer_port);
      EXPECT_EQ(handshake.timeout, c.timeout);
    }
  }
  // The declared length is one byte over what the handshake accepts, so the result is kTooLarge.
  HV_PAIR_HANDSHAKE handshake{};
  // One byte over the bound (which keeps the whole frame under the 64-KiB read mark).
  EXPECT_EQ(Feed(std::string("\x00\x00\xFF\xFD{", 5), 0,
                 [&](evbuffer* in) { return hv_tap_pair_handshake(in, &handshake); }),
            HVFrameStatus::kTooLarge);
}

}  // namespace
