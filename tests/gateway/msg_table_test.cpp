// Message table, tag classifications, request capacities and the bounded TLV cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/engine/msg/hv_vpn_msg_context.h"
#include "core/gateway/hv_vpn_msg_table.h"

namespace {

uint32_t Id(const std::string& name) {
  return HVVPNMsgContext::GetMsgID(name.c_str(), name.size());
}

std::vector<uint8_t> Bytes(const HVTLVMsgPacket& p) {
  return std::vector<uint8_t>(p.Head(), p.Head() + p.Written());
}

std::vector<uint8_t> Be(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    uint8_t b[4];
    hv_be32_put(b, w);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

TEST(MsgTable, NamesMapToTagsByPrefixInTableOrder) {
  struct Case {
    std::string name;
    uint32_t tag;
  } cases[] = {
      {"sac_auth", 0x02000203},
      {"sac_auth_sub", 0x0200020E},
      {"sac_auth_s", 0x0200020E},
      {"", 0x02000202},
      {"sac_get_portalx", 0},
      {"sac_qrcode_get", 0x02000214},
      {"sac_qrcode_get2", 0x02000217},
      {"orvkey_uniq_regist", 0x11000010},
      {"hv_vpn_session_renew", 0x0FFF0020},
      {"proxy_transparent_msg", 0x0FFF00FF},
      {"sac_single_login", 0x02000036},
      {"no_such_message", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Id(c.name), c.tag) << '"' << c.name << '"';
  // A "PMSG" payload passes the characters before the comma of a longer text.
  const char* pmsg = "sac_logout,{\"a\": 1}";
  EXPECT_EQ(HVVPNMsgContext::GetMsgID(pmsg, std::strchr(pmsg, ',') - pmsg), 0x02000207u);
}

TEST(MsgTable, EveryRowIsFoundByItsOwnNameAndTagsAreUnique) {
  size_t count = 0;
  const HV_VPN_MSG_ROW* rows = hv_vpn_msg_rows(&count);
  ASSERT_EQ(count, 43u);
  std::set<uint32_t> tags;
  for (size_t i = 0; i < count; ++i) {
    // Exact names resolve to their own row unless an earlier row has the same prefix.
    uint32_t tag = HVVPNMsgContext::GetMsgID(rows[i].name, std::strlen(rows[i].name) + 1);
    EXPECT_EQ(tag, rows[i].tag) << rows[i].name;
    EXPECT_TRUE(tags.insert(rows[i].tag).second) << rows[i].name;
  }
}

TEST(MsgTable, Classifications) {
  for (uint32_t tag : {0x02000202u, 0x0FFF0010u, 0x11000002u, 0x0200021Au, 0x02000213u}) {
    EXPECT_TRUE(HVVPNMsgContext::IsJsonMsg(tag)) << std::hex << tag;
  }
  for (uint32_t tag : {0x02000036u, 0x0013000Fu, 0x01000002u, 0x00130020u}) {
    EXPECT_FALSE(HVVPNMsgContext::IsJsonMsg(tag)) << std::hex << tag;
  }
  EXPECT_TRUE(HVVPNMsgContext::IsLocalMsg(0x0FFF0020));
  EXPECT_TRUE(HVVPNMsgContext::IsLocalMsg(0x8FFF00FF));
  EXPECT_FALSE(HVVPNMsgContext::IsLocalMsg(0x0FF00010));

  EXPECT_TRUE(HVVPNMsgContext::KeepsReplyBody(0x02000203, 0x02000429));
  EXPECT_TRUE(HVVPNMsgContext::KeepsReplyBody(0x0200020E, 0x020004AB));
  EXPECT_FALSE(HVVPNMsgContext::KeepsReplyBody(0x02000202, 0x02000429));
  EXPECT_FALSE(HVVPNMsgContext::KeepsReplyBody(0x02000203, 0x02000404));

  for (uint32_t tag : {0x11000002u, 0x11000005u, 0x11000007u, 0x11000009u, 0x11000010u}) {
    EXPECT_EQ(hv_vpn_msg_capacity(tag), 0x40000u);
  }
  EXPECT_EQ(hv_vpn_msg_capacity(0x11000006), 0x4000u);
  EXPECT_EQ(hv_vpn_msg_capacity(0x02000203), 0x4000u);
}

TEST(MsgTable, ReplyFrameSizeBoundsMlen) {
  auto size = [](uint32_t mlen) {
    auto b = Be({0x02000202, mlen});
    return hv_vpn_reply_frame_size(b.data(), b.size());
  };
  EXPECT_EQ(size(3), -1);
  EXPECT_EQ(size(4), 12);
  EXPECT_EQ(size(0x800000), 0x800008);
  EXPECT_EQ(size(0x800001), -1);
  EXPECT_EQ(hv_vpn_reply_frame_size(Be({1}).data(), 4), 0);
}

TEST(TLVMsgPacket, PutStringPadsToFourAndEmptyTextIsLengthOnly) {
  HVTLVMsgPacket p(64);
  p.PutString("abcde");
  EXPECT_EQ(p.Written(), 12u);
  std::vector<uint8_t> want = {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  EXPECT_EQ(Bytes(p), want);
  p.PutString("");
  EXPECT_EQ(p.Written(), 16u);
  p.PutString("abcd");
  EXPECT_EQ(p.Written(), 24u);
}

TEST(TLVMsgPacket, WritesThatDoNotFitAreLeftOut) {
  struct Case {
    size_t capacity;
    std::string text;
    size_t written;
  } cases[] = {
      {12, "abcde", 12},  // exactly fits with padding
      {9, "abcde", 9},    // length and bytes fit, padding does not
      {8, "abcde", 0},    // the bytes do not fit: nothing at all
      {3, "", 0},         // no room for the length word
      {4, "", 4},
  };
  for (const auto& c : cases) {
    HVTLVMsgPacket p(c.capacity);
    p.PutString(c.text);
    EXPECT_EQ(p.Written(), c.written) << c.capacity << " " << c.text;
  }
  HVTLVMsgPacket p(6);
  p.PutU32(1);
  p.PutU32(2);  // left out
  EXPECT_EQ(p.Written(), 4u);
}

TEST(TLVMsgPacket, GetStringCutsToMaxAndSkipsTheWholeValue) {
  std::string value(40, 'x');
  value[31] = 'y';
  value[32] = 'z';
  HVTLVMsgPacket w(128);
  w.PutString(value);
  w.PutU32(0xCAFEF00D);
  HVTLVMsgPacket r(w.Head(), w.Written());
  char dst[33];
  r.GetString(dst, 32);
  EXPECT_EQ(std::string(dst), value.substr(0, 32));
  uint32_t next = 0;
  r.GetU32(next);
  EXPECT_EQ(next, 0xCAFEF00Du);
}

TEST(TLVMsgPacket, ReadsPastTheFrameCopyNothing) {
  // A text whose length runs past the frame: nothing copied, cursor after the length word.
  auto frame = Be({100, 0x41424344});
  HVTLVMsgPacket r(frame.data(), frame.size());
  char dst[8] = "keep";
  r.GetString(dst, 7);
  EXPECT_STREQ(dst, "keep");
  EXPECT_EQ(r.Offset(), 4u);
  uint32_t v = 7;
  r.GetU32(v);
  EXPECT_EQ(v, 0x41424344u);
  r.GetU32(v);  // nothing left: keeps its value
  EXPECT_EQ(v, 0x41424344u);

  // Zero length: nothing copied.
  auto empty = Be({0, 5});
  HVTLVMsgPacket e(empty.data(), empty.size());
  e.GetString(dst, 7);
  EXPECT_STREQ(dst, "keep");
  e.GetU32(v);
  EXPECT_EQ(v, 5u);

  // A huge length does not wrap around the bounds check.
  auto huge = Be({0xFFFFFFFF, 1});
  HVTLVMsgPacket h(huge.data(), huge.size());
  std::string_view text;
  EXPECT_FALSE(h.GetText(text));

  // Padding that would run past the end is not skipped, the value is still read.
  std::vector<uint8_t> tail = Be({3});
  tail.insert(tail.end(), {'a', 'b', 'c'});
  HVTLVMsgPacket t(tail.data(), tail.size());
  t.GetString(dst, 7);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(t.Offset(), 7u);
}

TEST(TLVMsgPacket, FrameHeaderCarriesTheBodyLength) {
  HVTLVMsgPacket p(64);
  p.BeginFrame(0x02000205);
  p.PutString("{}");
  EXPECT_EQ(p.FinishFrame(), 16u);
  EXPECT_EQ(Bytes(p), (std::vector<uint8_t>{2, 0, 2, 5, 0, 0, 0, 8, 0, 0, 0, 2, '{', '}', 0, 0}));
}

}  // namespace
