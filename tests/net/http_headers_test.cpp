/*
 * Exercises the header list that Parse fills from a raw head, that Set, Remove, Merge and
 * SetFormat edit, and that Serialize and Write turn back into "name: value" lines. Parse can also
 * read the status from the first line. The tests read the public count, capacity and items fields
 * directly, so they pin the layout too: items stay in insertion order and the slot just past the
 * last item has a null name. Lookups by name ignore case, while a stored name keeps the spelling
 * it was first set with.
 */
#include "core/net/hv_http_headers.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>

#include "core/runtime/hv_byte_buffer.h"

namespace {

// Captures Serialize output through a temporary byte buffer so tests can compare plain strings;
// the string is built from Length rather than the terminator.
std::string Serialized(const HVHttpHeaders& h) {
  HVByteBuffer out;
  h.Serialize(out);
  return std::string(out.CStr(), out.Length());
}

TEST(HttpHeaders, ParsesHeadWithStatusLine) {
  HVHttpHeaders h;
  const char* head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept:  abc \r\n\r\n";
  // With true, the first line is taken as a status line: it sets status and is not an item, hence
  // count 2. The value loses its two leading blanks but keeps the trailing one.
  h.Parse(head, 0, true);
  EXPECT_EQ(h.status, 101);
  ASSERT_EQ(h.count, 2u);
  EXPECT_STREQ(h.items[0].name, "Upgrade");
  EXPECT_STREQ(h.items[1].value, "abc ");
  // A null value turns Set into a case-insensitive lookup that returns the stored value and
  // changes nothing.
  EXPECT_STREQ(h.Set("sec-websocket-accept", nullptr), "abc ");
  EXPECT_EQ(h.items[2].name, nullptr);  // the slot after the last item stays zero

  // A second Parse on the same object starts over, so count drops from 2 to 1. With false the
  // first line is a header, and a line without a colon becomes a name with an empty value.
  h.Parse("Name only\r\n", 0, false);
  ASSERT_EQ(h.count, 1u);
  EXPECT_STREQ(h.items[0].name, "Name only");
  EXPECT_STREQ(h.items[0].value, "");

  // Bare LFs, trailing blanks of a name, lines after the empty line, duplicates in order.
  h.Parse("A \t: 1\nB:2\n\nA:3\r\n", 0, false);
  // Three items means the empty line is skipped rather than ending the head, and the repeated A is
  // kept as its own item; Find returns the first match, value 1.
  ASSERT_EQ(h.count, 3u);
  EXPECT_STREQ(h.items[0].name, "A");
  EXPECT_STREQ(h.items[2].value, "3");
  EXPECT_STREQ(h.Find("a")->value, "1");

  // The length bounds the text; a head without CR LF is all status line.
  h.Parse("X: 1\r\nY: 2", 6, false);
  // A length of 6 covers only "X: 1\r\n", so Y is never seen; 0 lets Parse read to the terminator.
  EXPECT_EQ(h.count, 1u);
  h.Parse("HTTP/1.1 200 OK", 0, true);
  EXPECT_EQ(h.status, 200);
  // Count 0 also shows that the items from the previous Parse were cleared.
  EXPECT_EQ(h.count, 0u);
}

TEST(HttpHeaders, SetRemoveMergeAndRefusedLineBreaks) {
  HVHttpHeaders h;
  h.Set("Host", "b");
  // Setting an existing name replaces the value in place and returns the stored copy; the first
  // spelling "Host" stays.
  EXPECT_STREQ(h.Set("host", "a"), "a");
  ASSERT_EQ(h.count, 1u);
  EXPECT_STREQ(h.items[0].name, "Host");
  // A null value with no matching name adds nothing and returns null.
  EXPECT_EQ(h.Set("missing", nullptr), nullptr);

  h.Set("X-A", "1");
  h.Set("X-B", "2");
  // Removing X-A shifts X-B down from index 2 to 1 and zeroes the freed slot; removing an absent
  // name does nothing.
  h.Remove("x-a");
  h.Remove("absent");
  ASSERT_EQ(h.count, 2u);
  EXPECT_STREQ(h.items[1].name, "X-B");
  EXPECT_EQ(h.items[2].name, nullptr);

  // A value or name with a line break could inject a header of its own: refused.
  EXPECT_EQ(h.Set("X-Evil", "a\r\nSet-Cookie: x"), nullptr);
  EXPECT_EQ(h.Set("X-Evil\n", "a"), nullptr);
  EXPECT_EQ(h.Set("Host", "a\nb"), nullptr);
  // A refused Set leaves the earlier value of Host untouched.
  EXPECT_STREQ(h.Find("Host")->value, "a");
  EXPECT_EQ(h.Find("X-Evil"), nullptr);

  HVHttpHeaders other;
  other.Set("x-b", "3");
  other.Set("Accept", "*/*");
  // Merge overwrites X-B in place, keeping this list's spelling of the name, and appends Accept at
  // the end.
  h.Merge(other);
  EXPECT_EQ(Serialized(h), "Host: a\r\nX-B: 3\r\nAccept: */*\r\n");

  EXPECT_STREQ(h.SetFormat("Content-Length", "%ld", 42L), "42");
  std::string long_value(400, 'v');
  // SetFormat cuts the formatted value at 256 characters instead of refusing it: 400 characters
  // in, 256 out.
  EXPECT_EQ(strlen(h.SetFormat("Long", "%s", long_value.c_str())), 256u);
}

TEST(HttpHeaders, GrowthSteps) {
  HVHttpHeaders h;
  EXPECT_EQ(h.capacity, 16u);
  // Each step adds a quarter, rounded down: 16 to 20, 20 to 25, and 25 to 31 (31.25 rounded down).
  const uint64_t expected[] = {20, 25, 31};
  int step = 0;
  uint64_t last = h.capacity;
  for (int i = 0; i < 31; ++i) {
    h.Set(("H" + std::to_string(i)).c_str(), "v");
    if (h.capacity != last) {
      ASSERT_LT(step, 3);
      EXPECT_EQ(h.capacity, expected[step++]) << "at item " << i + 1;
      last = h.capacity;
    }
    // After every Set the slot past the last item is null, so growth keeps a zeroed spare slot.
    EXPECT_EQ(h.items[h.count].name, nullptr);
  }
  EXPECT_EQ(step, 3);
  EXPECT_EQ(h.count, 31u);
}

TEST(HttpHeaders, SerializeAndWrite) {
  HVHttpHeaders h;
  // An empty list serializes to nothing, not to a lone CR LF.
  EXPECT_EQ(Serialized(h), "");
  // Larger than the old 4096-character scratch: the text grows, nothing is cut.
  std::string big(3000, 'x');
  h.Set("A", big.c_str());
  h.Set("B", big.c_str());
  std::string text = Serialized(h);
  EXPECT_EQ(text, "A: " + big + "\r\nB: " + big + "\r\n");

  evbuffer* out = evbuffer_new();
  // Write to an evbuffer produces as many bytes as Serialize, checked by length.
  h.Write(out);
  EXPECT_EQ(evbuffer_get_length(out), text.size());
  evbuffer_free(out);
}

TEST(HttpHeaders, SetHost) {
  struct {
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* value;
  } cases[] = {
      {"http", "10.0.0.1", 80, "10.0.0.1"},   {"https", "fe80::1", 8443, "[fe80::1]:8443"},
      {"ws", "h", 81, "h"},                   {"http", "h", 8080, "h:8080"},
      {"ssl", "h", 443, "h"},                 {"https", "::1", 443, "[::1]"},
      {"HTTP", "h", 81, "h:81"},
  };
  // Hosts with a colon are bracketed, and the port is added or left out by scheme and port as the
  // table lists. The old Host is replaced, so count stays 1.
  for (const auto& c : cases) {
    HVHttpHeaders h;
    h.Set("Host", "old");
    EXPECT_STREQ(h.SetHost(c.scheme, c.host, c.port), c.value) << c.host;
    EXPECT_EQ(h.count, 1u);
  }
}

}  // namespace
