/*
 * Unit tests of HVByteBuffer pin down its storage rules. A fresh buffer has no storage yet reads
 * as empty text, a zero byte is kept one past the capacity, and shrinking keeps the storage while
 * zeroing the bytes beyond the length. ExpectZeroTail checks that tail after assigns, formats and
 * resizes. Other tests cover assigning from null, printf-style formatting, preset capacity with
 * clamped lengths, and copy and move.
 */
#include "core/runtime/hv_byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

// Every byte from the length up to and including the spare one after the capacity is zero.
void ExpectZeroTail(const HVByteBuffer& b) {
  ASSERT_NE(b.Data(), nullptr);
  // Index Capacity() itself is read, so the storage must hold Capacity() + 1 bytes.
  for (uint64_t i = b.Length(); i <= b.Capacity(); ++i) EXPECT_EQ(b.Data()[i], 0) << i;
}

TEST(HVByteBufferTest, FreshBufferReadsAsEmptyText) {
  HVByteBuffer b;
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_STREQ(b.CStr(), "");
  EXPECT_EQ(b.Length(), 0u);
  // Resize(0) is enough to allocate storage.
  b.Resize(0);
  ASSERT_NE(b.Data(), nullptr);
  EXPECT_STREQ(b.CStr(), "");
}

TEST(HVByteBufferTest, ResizeZeroesAndKeepsLargerStorage) {
  HVByteBuffer b;
  b.AssignString("hello world");
  const uint8_t* storage = b.Data();
  // Capacity is exactly the assigned length: 11 for "hello world".
  EXPECT_EQ(b.Capacity(), 11u);
  b.Resize(4);  // shrinking keeps the storage but zeroes it whole
  EXPECT_EQ(b.Data(), storage);
  EXPECT_EQ(b.Length(), 4u);
  EXPECT_EQ(b.Capacity(), 11u);
  ExpectZeroTail(b);
  EXPECT_EQ(memcmp(b.Data(), "\0\0\0\0", 4), 0);
  // Growing past the capacity reallocates to exactly the new length.
  b.Resize(100);
  EXPECT_EQ(b.Capacity(), 100u);
  EXPECT_EQ(b.Length(), 100u);
  ExpectZeroTail(b);
}

TEST(HVByteBufferTest, AssignCopiesBytesAndTerminates) {
  HVByteBuffer b;
  b.Assign("a\0b", 3);
  EXPECT_EQ(b.Length(), 3u);
  EXPECT_EQ(memcmp(b.Data(), "a\0b", 3), 0);
  ExpectZeroTail(b);
  // A null source with a length gives that many zero bytes instead of failing.
  b.Assign(nullptr, 5);
  EXPECT_EQ(b.Length(), 5u);
  EXPECT_EQ(memcmp(b.Data(), "\0\0\0\0\0", 5), 0);
  b.AssignString("xyz");
  EXPECT_STREQ(b.CStr(), "xyz");
  b.AssignString(nullptr);  // leaves the buffer as it was
  EXPECT_STREQ(b.CStr(), "xyz");
}

TEST(HVByteBufferTest, FormatGrowsAndShrinks) {
  HVByteBuffer b;
  b.Format("%s=%d", "port", 443);
  EXPECT_STREQ(b.CStr(), "port=443");
  EXPECT_EQ(b.Length(), 8u);
  ExpectZeroTail(b);
  std::string big(5000, 'x');
  b.Format("[%s]", big.c_str());
  // 5000 'x' plus the two brackets gives 5002.
  EXPECT_EQ(b.Length(), 5002u);
  EXPECT_EQ(std::string(b.CStr()), "[" + big + "]");
  ExpectZeroTail(b);
  b.Format("%d", 7);  // shrinking zeroes what lies beyond the new text
  EXPECT_STREQ(b.CStr(), "7");
  EXPECT_EQ(b.Length(), 1u);
  ExpectZeroTail(b);
  b.Format("%s", "");
  EXPECT_STREQ(b.CStr(), "");
}

TEST(HVByteBufferTest, PresetCapacity) {
  // The arguments are capacity, then length, as c(8, 20) shows by cutting the length to 8.
  HVByteBuffer b(256, 256);
  EXPECT_EQ(b.Capacity(), 256u);
  EXPECT_EQ(b.Length(), 256u);
  EXPECT_EQ(b.Data()[256], 0);
  HVByteBuffer c(8, 20);  // a length beyond the capacity is cut
  EXPECT_EQ(c.Length(), 8u);
  c.SetLength(3);
  EXPECT_EQ(c.Length(), 3u);
  // SetLength clamps to the capacity, as the constructor does.
  c.SetLength(99);
  EXPECT_EQ(c.Length(), 8u);
}

TEST(HVByteBufferTest, CopyAndMove) {
  HVByteBuffer a;
  a.Assign("abc", 3);
  HVByteBuffer copy(a);
  EXPECT_NE(copy.Data(), a.Data());
  EXPECT_STREQ(copy.CStr(), "abc");
  HVByteBuffer moved(std::move(a));
  EXPECT_STREQ(moved.CStr(), "abc");
  EXPECT_EQ(a.Data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is defined
  copy = moved;
  EXPECT_STREQ(copy.CStr(), "abc");
  copy = std::move(moved);
  EXPECT_STREQ(copy.CStr(), "abc");
  HVByteBuffer empty;
  // Assigning an empty buffer drops the storage; it is not kept.
  copy = empty;
  EXPECT_EQ(copy.Data(), nullptr);
}

}  // namespace
