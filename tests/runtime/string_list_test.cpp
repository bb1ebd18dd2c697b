/*
 * Tests HVStringList, a list of zero-terminated strings read back by index. It is built by
 * splitting text on a set of delimiter characters or by appending entries one at a time. The tests
 * cover null and empty input, lookup, deduplication, removal, growth of the offset array, joining
 * into a bounded buffer and copying into a std::vector.
 */
#include "core/runtime/hv_string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Entries(const HVStringList& list) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < list.Count(); ++i) out.emplace_back(list[i]);
  return out;
}

using V = std::vector<std::string>;

TEST(HVStringListTest, SplitSkipsEmptyTokens) {
  // Each delimiter character ends a token and empty tokens are dropped, so ",a,,b,," gives two
  // entries. AddUnique of an entry that is already there returns its index without adding it.
  HVStringList list(",a,,b,,", ",");
  EXPECT_EQ(Entries(list), (V{"a", "b"}));
  EXPECT_EQ(list.AddUnique("a"), 0u);
  EXPECT_EQ(list.Count(), 2u);
  // A missing entry gives 16777215; a null argument gives kNotFound.
  EXPECT_EQ(list.IndexOf("c"), 16777215u);
  EXPECT_EQ(list.IndexOf(nullptr), HVStringList::kNotFound);

  HVStringList multi("10.0.0.0/8; 192.168.0.0/16 ;\t172.16.0.0/12", "; \t");
  EXPECT_EQ(Entries(multi), (V{"10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12"}));
}

TEST(HVStringListTest, SplitWithoutDelimitersKeepsTheWholeText) {
  // A null or empty delimiter set keeps the whole text as one entry, and a null text adds nothing.
  HVStringList a("a,b", nullptr);
  EXPECT_EQ(Entries(a), (V{"a,b"}));
  HVStringList b("a,b", "");
  EXPECT_EQ(Entries(b), (V{"a,b"}));
  HVStringList none(nullptr, ",");
  EXPECT_EQ(none.Count(), 0u);
  EXPECT_EQ(none.IndexOf("a"), HVStringList::kNotFound);
  none.Split(nullptr, ",");
  EXPECT_EQ(none.Count(), 0u);
}

TEST(HVStringListTest, AppendWithLengthAndGrowth) {
  HVStringList list;
  list.Append("abcdef", 3);
  list.Append("xyz");
  EXPECT_EQ(Entries(list), (V{"abc", "xyz"}));
  // Entries far beyond the initial 512 bytes keep the earlier ones intact.
  std::string big(2000, 'q');
  list.Append(big.c_str());
  list.Split("m n o", " ");
  EXPECT_EQ(Entries(list), (V{"abc", "xyz", big, "m", "n", "o"}));
}

TEST(HVStringListTest, OffsetArrayGrowthSteps) {
  HVStringList list;
  EXPECT_EQ(list.OffsetCapacity(), 8u);
  std::vector<uint64_t> capacity_after;
  for (int i = 1; i <= 13; ++i) {
    list.Append(std::to_string(i).c_str());
    capacity_after.push_back(list.OffsetCapacity());
  }
  EXPECT_EQ(capacity_after[7], 8u);   // 8th entry fits
  // The steps 8+2, 10+2 and 12+3 each add a quarter of the old capacity, rounded down.
  EXPECT_EQ(capacity_after[8], 10u);  // 9th grows 8 -> 10
  EXPECT_EQ(capacity_after[9], 10u);
  EXPECT_EQ(capacity_after[10], 12u);  // 11th -> 12
  EXPECT_EQ(capacity_after[12], 15u);  // 13th -> 15
  EXPECT_EQ(list[0], std::string("1"));
  EXPECT_EQ(list[12], std::string("13"));
}

TEST(HVStringListTest, RemoveAndUnique) {
  HVStringList list("a x a b", " ");
  list.Remove("x");
  EXPECT_EQ(Entries(list), (V{"a", "b"}));
  list.Remove(nullptr);
  list.Remove("");
  EXPECT_EQ(Entries(list), (V{"a", "b"}));

  HVStringList dup;
  // A length of 0 stores each whole string, including the empty one, as the expected lists show.
  for (const char* t : {"b", "", "a", "b", "", "c", "a"}) dup.Append(t, 0);
  // Unique keeps the first occurrence of each entry in its original order. With false one empty
  // entry survives; with true empty entries are dropped too.
  dup.Unique(false);
  EXPECT_EQ(Entries(dup), (V{"b", "", "a", "c"}));
  dup.Unique(true);
  EXPECT_EQ(Entries(dup), (V{"b", "a", "c"}));
  EXPECT_EQ(dup.AddUnique(nullptr), HVStringList::kNotFound);
  EXPECT_EQ(dup.AddUnique("d"), 3u);
}

TEST(HVStringListTest, ClearAndReset) {
  HVStringList list("a,b,c", ",");
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.OffsetCapacity(), 8u);
  list.Reset("p q  r");
  EXPECT_EQ(Entries(list), (V{"p", "q", "r"}));
  list.Reset("");
  EXPECT_EQ(list.Count(), 0u);
}

TEST(HVStringListTest, Join) {
  HVStringList list("alpha,beta,gamma", ",");
  char out[64];
  // The result is the joined length without the zero byte: 5+2+4+2+5 = 18 with ", ", and 14 with
  // no separator.
  EXPECT_EQ(list.Join(out, sizeof out, ", "), 18u);
  EXPECT_STREQ(out, "alpha, beta, gamma");
  EXPECT_EQ(list.Join(out, sizeof out, nullptr), 14u);
  EXPECT_STREQ(out, "alphabetagamma");
  // A short buffer stops the writes; the result stays terminated inside it.
  char small[8];
  uint64_t total = list.Join(small, sizeof small, ", ");
  // The 7 characters of "alpha, " plus the terminator fill the 8 bytes. The result is still at
  // least the buffer size, which shows the text was cut.
  EXPECT_GE(total, sizeof small);
  EXPECT_STREQ(small, "alpha, ");
  // Without a buffer: a size that is always enough for the joined text and its zero byte.
  uint64_t need = list.Join(nullptr, 0, ", ");
  EXPECT_GE(need, 19u);
  HVStringList empty;
  EXPECT_EQ(empty.Join(out, sizeof out, ","), 0u);
  EXPECT_EQ(empty.Join(nullptr, 0, ","), 0u);
}

TEST(HVStringListTest, ToVectorDropsEmptyEntries) {
  HVStringList list;
  list.Append("a");
  list.Append("", 0);
  list.Append("b");
  std::vector<std::string> vec{"stale"};
  list.ToVector(vec);
  EXPECT_EQ(vec, (V{"a", "b"}));
}

}  // namespace
