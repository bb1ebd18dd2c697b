// The head reader of the core port's HTTP service and the access rule of its inner paths, as
// pure functions: a table of heads, every cut of a head, and a table of Host, Origin and
// Sec-Fetch-Site values.

#include <gtest/gtest.h>

#include <string>

#include "core/engine/cmd/hv_httpd_head.h"

namespace {

// Each case gives one head text and what hv_httpd_parse_head must report for it: the result, the
// Content-Length and the User-Agent. A null user_agent marks the 300-byte User-Agent case, whose
// value must come back as 255 'u' characters, so the reader keeps no more than 255 bytes of it.
TEST(HttpdHead, HeadsByCase) {
  struct Case {
    std::string text;
    HVHttpdHeadResult result;
    uint64_t length;
    const char* user_agent;
  };
  // The bounds, traced through the table: a length of 4194304 passes and 4194305 gives
  // kBodyTooLarge, as does a number too long to hold. Two equal Content-Length lines pass, while
  // two different ones give kBadLength. A bare "\n" ends a line just as "\r\n" does, header names
  // match in any case, and "  curl/8 " is trimmed to "curl/8".
  const Case cases[] = {
      {"\r\n", HVHttpdHeadResult::kComplete, 0, ""},
      {"\n", HVHttpdHeadResult::kComplete, 0, ""},
      {"Content-Length: 12\r\nUser-Agent:  curl/8 \r\n\r\nbody", HVHttpdHeadResult::kComplete, 12,
       "curl/8"},
      {"CONTENT-LENGTH:7\nuser-agent:x\n\n", HVHttpdHeadResult::kComplete, 7, "x"},
      {"Content-Length: 4194304\r\n\r\n", HVHttpdHeadResult::kComplete, 4194304, ""},
      {"Content-Length: 4194305\r\n\r\n", HVHttpdHeadResult::kBodyTooLarge, 4194305, ""},
      {"Content-Length: 99999999999999999999999\r\n\r\n", HVHttpdHeadResult::kBodyTooLarge, 0, ""},
      {"Content-Length: -1\r\n\r\n", HVHttpdHeadResult::kBadLength, 0, ""},
      {"Content-Length: 1 2\r\n\r\n", HVHttpdHeadResult::kBadLength, 0, ""},
      {"Content-Length:\r\n\r\n", HVHttpdHeadResult::kBadLength, 0, ""},
      {"Content-Length: 3\r\nContent-Length: 4\r\n\r\n", HVHttpdHeadResult::kBadLength, 0, ""},
      {"Content-Length: 3\r\nContent-Length: 3\r\n\r\n", HVHttpdHeadResult::kComplete, 3, ""},
      {"no colon line\r\nX-Other: 1\r\n\r\n", HVHttpdHeadResult::kComplete, 0, ""},
      {"Content-Length: 3\r\n", HVHttpdHeadResult::kNeedMore, 0, ""},
      {"User-Agent: " + std::string(300, 'u') + "\r\n\r\n", HVHttpdHeadResult::kComplete, 0,
       nullptr},
      {"X: " + std::string(HV_HTTPD_HEAD_MAX, 'x') + "\r\n\r\n", HVHttpdHeadResult::kTooLarge, 0,
       ""},
      {std::string(HV_HTTPD_HEAD_MAX, 'x'), HVHttpdHeadResult::kTooLarge, 0, ""},
  };
  // A fresh head and used for each case, so no field set by one case can satisfy the next.
  for (const Case& c : cases) {
    HV_TAP_HTTPD_HEAD head;
    size_t used = 0;
    EXPECT_EQ(hv_httpd_parse_head(c.text, &head, &used), c.result) << c.text.substr(0, 60);
    // Only a complete head has fields worth comparing; for every other result the out-parameters
    // are left unchecked.
    if (c.result != HVHttpdHeadResult::kComplete) continue;
    EXPECT_EQ(head.content_length, c.length) << c.text.substr(0, 60);
    // used counts the head up to and including its blank line, so what remains is exactly what
    // followed it: "body" in the one case that carries a body, otherwise nothing.
    EXPECT_EQ(c.text.substr(used), c.text.find("body") != std::string::npos ? "body" : "");
    if (c.user_agent != nullptr) {
      EXPECT_EQ(head.user_agent, c.user_agent);
    } else {
      EXPECT_EQ(head.user_agent, std::string(255, 'u'));
    }
  }
}

// Every prefix must report kNeedMore, from the empty string up to "\r\n\r" one byte short of the
// end, including cuts between "\r" and "\n" and cuts just after a complete header line.
TEST(HttpdHead, EveryCutOfAHeadWaitsForTheRest) {
  const std::string text =
      "Host: 127.0.0.1:9\r\nOrigin: x\r\nContent-Length: 2\r\nSec-Fetch-Site: none\r\n\r\n";
  for (size_t cut = 0; cut < text.size(); ++cut) {
    HV_TAP_HTTPD_HEAD head;
    size_t used = 0;
    EXPECT_EQ(hv_httpd_parse_head(text.substr(0, cut), &head, &used), HVHttpdHeadResult::kNeedMore)
        << cut;
  }
  HV_TAP_HTTPD_HEAD head;
  size_t used = 0;
  // With the whole text, used must equal its full length, since nothing follows the blank line.
  ASSERT_EQ(hv_httpd_parse_head(text, &head, &used), HVHttpdHeadResult::kComplete);
  EXPECT_EQ(used, text.size());
  EXPECT_EQ(head.host, "127.0.0.1:9");
  // has_origin is only a flag here; the "x" value itself is not compared.
  EXPECT_TRUE(head.has_origin);
  EXPECT_EQ(head.fetch_site, "none");
}

TEST(HttpdHead, InnerPathsServeNoWebPage) {
  struct Case {
    const char* head;
    bool allowed;
  };
  const Case cases[] = {
      {"\r\n", true},
      {"Host: 127.0.0.1\r\n\r\n", true},
      {"Host: 127.0.0.1:65535\r\n\r\n", true},
      {"Host: LocalHost:1\r\n\r\n", true},
      {"Host: [::1]\r\n\r\n", true},
      {"Host: [::1]:8080\r\nSec-Fetch-Site: none\r\n\r\n", true},
      {"Host: ::1\r\n\r\n", false},
      {"Host: 127.0.0.2\r\n\r\n", false},
      {"Host: 127.0.0.1:\r\n\r\n", false},
      {"Host: 127.0.0.1:80x\r\n\r\n", false},
      {"Host: 127.0.0.1:1234567\r\n\r\n", false},
      {"Host: localhost.evil.example\r\n\r\n", false},
      {"Host: [::1]x\r\n\r\n", false},
      {"Host: \r\n\r\n", false},
      {"Origin: http://127.0.0.1\r\n\r\n", false},
      {"Origin:\r\n\r\n", false},
      {"Sec-Fetch-Site: same-origin\r\n\r\n", false},
      {"Sec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n\r\n", false},
      {"Sec-Fetch-Site:\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    HV_TAP_HTTPD_HEAD head;
    size_t used = 0;
    // Each head must first parse complete, so a refusal below comes from the access rule and not
    // from the reader.
    ASSERT_EQ(hv_httpd_parse_head(c.head, &head, &used), HVHttpdHeadResult::kComplete) << c.head;
    EXPECT_EQ(hv_httpd_head_allows_inner(head), c.allowed) << c.head;
  }
  // Matching is by prefix including the slash: "/_innerx" has no slash after "_inner" and is not
  // an inner path, and a null path is not one either.
  for (const char* path : {"/_inner/control/x", "/_inner/", "/_tool/nslookup"}) {
    EXPECT_TRUE(hv_httpd_is_inner_path(path)) << path;
  }
  for (const char* path : {"/pac", "/get_pac", "/_innerx", "/_proxy/", "/", ""}) {
    EXPECT_FALSE(hv_httpd_is_inner_path(path)) << path;
  }
  EXPECT_FALSE(hv_httpd_is_inner_path(nullptr));
}

}  // namespace
