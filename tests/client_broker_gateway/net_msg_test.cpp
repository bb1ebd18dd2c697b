// The raw gateway frame: what the builder writes, byte for byte (checked again by python3's
// struct), what the getters read from short and hostile buffers, and how a reply is prepared.
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/gateway/hv_net_msg.h"
#include "core/runtime/hv_json.h"
#include "tests/support/hv_test_process.h"
#include "tests/support/hv_wire_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hex text of n raw bytes.
std::string Hex(const uint8_t* p, size_t n) {
  return hvtest::HexOf(std::string(reinterpret_cast<const char*>(p), n));
}

std::string FrameHex(const HVNetMsg& msg) {
  return Hex(msg.bytes(), msg.length());
}

// n bytes counting up from first, wrapping past 255.
Bytes Seq(size_t n, uint8_t first = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Two hex digits per byte, and an odd trailing digit is dropped, so 62 '1's give 31 bytes of 0x11.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A capacity of 0 means the default capacity; rest is empty unless bytes are left over after the
// schema's items.
struct BuildCase {
  const char* what;
  uint64_t capacity;
  std::function<void(HVNetMsg&)> put;
  std::string hex;        // the whole frame
  const char* schema;     // the body's items, for the python decoder
  std::string rest = "";  // hex of the bytes after those items
};

std::vector<BuildCase> BuildCases() {
  // 1012 bytes plus the 8-byte header and 4-byte count make exactly 1024, and 1012 is a multiple
  // of 4, so no padding is needed. 1013 bytes would need 1025, so only the count 0x3f5 fits.
  const std::string json1012(1012, 'j');
  const std::string json1013(1013, 'k');
  // The length word counts only the body. Strings and byte strings are a count word, their bytes,
  // and zeros up to a multiple of 4: "hello" takes 4 + 5 + 3 = 12 (0x0c). A ticket under 32 bytes
  // writes nothing, and a longer one is cut to 32. Capacity 10 cannot hold the header and a count
  // (12). Capacity 13 holds 8 + 4 + 1 but none of the padding, so the decoder sees a count and
  // then "61" as rest.
  return {
      {"empty string: a zero count, no padding", 0, [](HVNetMsg& m) { m.putStr(""); },
       "02000216"
       "00000004"
       "00000000",
       "c"},
      {"5-byte string: count, bytes, 3 zeros", 0, [](HVNetMsg& m) { m.putStr("hello"); },
       "02000216"
       "0000000c"
       "00000005"
       "68656c6c6f"
       "000000",
       "s"},
      {"31-byte ticket writes nothing", 0, [](HVNetMsg& m) { m.putTicket(Seq(31)); },
       "02000216"
       "00000000",
       "-"},
      {"40-byte ticket writes the first 32", 0, [](HVNetMsg& m) { m.putTicket(Seq(40, 0xA0)); },
       "02000216"
       "00000020" +
           Hex(Seq(32, 0xA0).data(), 32),
       "t"},
      {"integers big-endian", 0,
       [](HVNetMsg& m) {
         // Both values are written most significant byte first, with no padding.
         m.putInt32(0x01020304);
         m.putInt64(0x05060708090A0B0CULL);
       },
       "02000216"
       "0000000c"
       "01020304"
       "05060708090a0b0c",
       "iq"},
      {"byte string padded", 0,
       [](HVNetMsg& m) {
         m.putData({0xAA, 0xBB, 0xCC});
       },
       "02000216"
       "00000008"
       "00000003"
       "aabbcc00",
       "d"},
      {"1,012 bytes of JSON fill 1,024 exactly", 1024,
       [json1012](HVNetMsg& m) { m.putStr(json1012); },
       "02000216"
       "000003f8"
       "000003f4" +
           hvtest::HexOf(json1012),
       "s"},
      {"1,013 bytes of JSON in 1,024: a bare count word", 1024,
       [json1013](HVNetMsg& m) { m.putStr(json1013); },
       "02000216"
       "00000004"
       "000003f5",
       "c"},
      {"no room for a count: nothing", 10, [](HVNetMsg& m) { m.putStr("x"); },
       "02000216"
       "00000000",
       "-"},
      {"padding that does not fit is left out", 13, [](HVNetMsg& m) { m.putStr("a"); },
       "02000216"
       "00000005"
       "00000001"
       "61",
       "c", "61"},
  };
}

TEST(NetMsgTest, BuildsFramesByteForByte) {
  std::string oracle_input;
  for (const BuildCase& c : BuildCases()) {
    SCOPED_TRACE(c.what);
    // A capacity of 0 asks for kDefaultCapacity.
    auto msg = HVNetMsg::msgWithCapacity(c.capacity);
    EXPECT_EQ(msg->capacity(), c.capacity == 0 ? HVNetMsg::kDefaultCapacity : c.capacity);
    msg->setTag(0x02000216);
    msg->beginBuild();
    c.put(*msg);
    msg->endBuild();
    EXPECT_EQ(FrameHex(*msg), c.hex);
    EXPECT_EQ(msg->length(), c.hex.size() / 2);
    // After endBuild the position sits at the end of the frame.
    EXPECT_EQ(msg->pos(), msg->length());
    // The backing bytes span the whole capacity, not just the frame.
    EXPECT_EQ(msg->data().size(), msg->capacity()) << "bytes never written stay zero";
    // One oracle line per frame: the schema letters, a space, then the frame's hex.
    oracle_input += std::string(c.schema) + " " + FrameHex(*msg) + "\n";
  }
  // The same frames through python3's struct: tag, length field and items agree.
  std::string out;
  // All lines go to frame_oracle.py on stdin, and the run must exit with 0.
  ASSERT_EQ(hvtest::Run({"python3", std::string(HV_SOURCE_DIR) +
                                        "/tests/client_broker_gateway/frame_oracle.py"},
                        &out, hvtest::Stderr::kInherit, oracle_input),
            0);
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  const auto cases = BuildCases();
  // The oracle answers with one JSON line per frame, in order, so line i belongs to case i.
  while (std::getline(lines, line)) {
    ASSERT_LT(i, cases.size());
    SCOPED_TRACE(cases[i].what);
    HVJSON decoded;
    std::string error;
    hv_json_parse(decoded, line.c_str(), error);
    EXPECT_EQ(hv_json_find(decoded, "error"), nullptr) << line;
    EXPECT_EQ(hv_json_get_str(decoded, "tag"), "0x02000216");
    EXPECT_EQ(hv_json_get_str(decoded, "rest"), cases[i].rest);
    for (const HVJSON& item : hv_json_get_arr(decoded, "items")) {
      // Only items that carry "pad_ok", that is items with padding, are checked.
      if (item.is_object() && hv_json_find(item, "pad_ok") != nullptr) {
        EXPECT_TRUE(hv_json_get_bool(item, "pad_ok")) << line;
      }
    }
    ++i;
  }
  // Also catches an oracle that printed fewer lines than there are frames.
  EXPECT_EQ(i, cases.size());
}

TEST(NetMsgTest, GettersStayInsideTheBytes) {
  struct Case {
    const char* what;
    std::string hex;
    std::function<void(HVNetMsg&)> check;
  } cases[] = {
      {"a 12-byte reply with result 0: no string follows", "020002160000000400000000",
       [](HVNetMsg& m) {
         // Parsing starts at the frame's first byte, so the tag and length read as plain words.
         // With nothing after the result word, getStr gives "" and the position stays at 12.
         EXPECT_EQ(m.getInt32(), 0x02000216u);
         EXPECT_EQ(m.getInt32(), 4u);
         EXPECT_EQ(m.getInt32(), 0u);
         EXPECT_EQ(m.getStr(), "");
         EXPECT_EQ(m.pos(), 12u);
       }},
      {"a count past the end: empty, the count read", "000000ff6162",
       [](HVNetMsg& m) {
         // The count 0xff announces 255 bytes but only 2 follow. The string is empty, the count
         // word is still consumed, and getData cannot read another count from the 2 bytes left.
         EXPECT_EQ(m.getStr(), "");
         EXPECT_EQ(m.pos(), 4u);
         EXPECT_TRUE(m.getData().empty());
       }},
      {"huge counts never wrap",
       "ffffffff"
       "fffffffc"
       "0102",
       [](HVNetMsg& m) {
         // Counts of 0xffffffff and 0xfffffffc plus their padding would pass 2^32. Each comes back
         // empty and consumes only its count word.
         EXPECT_EQ(m.getStr(), "");
         EXPECT_TRUE(m.getData().empty());
         EXPECT_EQ(m.pos(), 8u);
       }},
      {"a string without its padding still reads", "0000000161",
       [](HVNetMsg& m) {
         // Padding may be missing at the very end; the position then stops after the last byte, at
         // 5.
         EXPECT_EQ(m.getStr(), "a");
         EXPECT_EQ(m.pos(), 5u);
       }},
      {"bytes that are not UTF-8: no text", "00000002fffe0000",
       [](HVNetMsg& m) {
         // Bytes that are not UTF-8 give nullopt rather than "", but the item and its padding are
         // still skipped.
         EXPECT_EQ(m.getStr(), std::nullopt);
         EXPECT_EQ(m.pos(), 8u);
       }},
      {"short integers: 0 and the position stays", "010203",
       [](HVNetMsg& m) {
         // With fewer than 4 or 8 bytes left, the getter gives 0 without moving the position.
         EXPECT_EQ(m.getInt32(), 0u);
         EXPECT_EQ(m.getInt64(), 0u);
         EXPECT_EQ(m.pos(), 0u);
       }},
      {"64-bit and byte-string items",
       "0102030405060708"
       "00000003aabbcc00"
       "00000000",
       [](HVNetMsg& m) {
         EXPECT_EQ(m.getInt64(), 0x0102030405060708ULL);
         EXPECT_EQ(m.getData(), (Bytes{0xAA, 0xBB, 0xCC}));
         // At the trailing zero count, getData gives an empty result.
         EXPECT_TRUE(m.getData().empty());
         EXPECT_EQ(m.pos(), 20u);
       }},
      {"a ticket needs all 32 bytes", std::string(62, '1'),
       [](HVNetMsg& m) {
         // 62 hex digits are 31 bytes, one short of a ticket, so nothing is read.
         EXPECT_TRUE(m.getTicket().empty());
         EXPECT_EQ(m.pos(), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = FromHex(c.hex);
    auto msg = HVNetMsg::msgWithBytesLength(bytes.data(), bytes.size());
    // A message built from bytes has exactly their length as its capacity.
    EXPECT_EQ(msg->capacity(), bytes.size());
    msg->beginParse();
    c.check(*msg);
  }
  const Bytes ticket = Seq(33);
  // From 33 bytes the ticket takes exactly the first 32.
  HVNetMsg msg(ticket.data(), ticket.size());
  EXPECT_EQ(msg.getTicket(), Seq(32));
  EXPECT_EQ(msg.pos(), 32u);
}

// The frame 8 + L may reach 1 MiB (1048576). A message too small grows to 8 + L - 4: 16 grows to 8
// + 100 - 4 = 104, and the largest frame to 1048572. One byte more, the largest length word, or a
// length below 4 is refused and leaves the capacity as it was.
TEST(NetMsgTest, ResetWithHeadPreparesForTheBodyWithinTheCap) {
  struct Case {
    const char* what;
    uint64_t capacity;
    uint32_t length;
    bool accepted;
    uint64_t capacity_after;
  } cases[] = {
      {"a short reply fits", 64, 20, true, 64},
      {"a long reply grows the message", 16, 100, true, 104},
      {"result word only", 8, 4, true, 8},
      {"a length below the result word", 64, 3, false, 64},
      {"the largest frame", 16, 1048576 - 8, true, 1048572},
      {"one byte over the cap", 16, 1048576 - 7, false, 16},
      {"the largest length word", 16, 0xFFFFFFFF, false, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HVNetMsg msg(c.capacity);
    msg.beginBuild();
    // Leftover build state that the reset must clear.
    msg.putStr("left over");
    uint8_t head[8];
    // The tag bytes A0 to A3, then the length word written most significant byte first.
    for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<uint8_t>(c.length >> (24 - 8 * i));
    uint8_t* body = msg.resetWithHead(head);
    EXPECT_EQ(body != nullptr, c.accepted);
    EXPECT_EQ(msg.capacity(), c.capacity_after);
    // The backing bytes may be larger than the capacity.
    EXPECT_GE(msg.data().size(), msg.capacity());
    if (!c.accepted) continue;
    EXPECT_EQ(body, msg.mutableBytes() + 8);
    EXPECT_EQ(msg.tag(), 0xA0A1A2A3u);
    EXPECT_EQ(msg.length(), uint64_t{c.length} + 8);
    EXPECT_EQ(msg.pos(), 0u);
    // Every byte up to the capacity is zero after the reset, the header included, while tag() and
    // length() still give the head's values.
    for (uint64_t i = 0; i < msg.capacity(); ++i) ASSERT_EQ(msg.bytes()[i], 0) << i;
    // The body's L - 4 bytes fit behind the header.
    EXPECT_LE(8 + uint64_t{c.length} - 4, msg.capacity());
  }
}

TEST(NetMsgTest, MessagesOverFewerThanEightBytesStillBuild) {
  const uint8_t three[3] = {1, 2, 3};
  // A 3-byte buffer has no room for the header, yet endBuild still gives a whole 8-byte frame with
  // tag 7 and length 0.
  HVNetMsg msg(three, sizeof(three));
  msg.setTag(7);
  msg.beginBuild();
  msg.putInt32(9);  // no room: nothing
  msg.endBuild();
  EXPECT_EQ(FrameHex(msg), "0000000700000000");
}

}  // namespace
