// Our block in the resolver file, and the rest of the file byte for byte.
#include <gtest/gtest.h>

#include "helper/netconfig/hvx_dns_backend.h"
#include "helper/netconfig/hvx_resolv_conf.h"

namespace {

using Servers = std::vector<std::string>;

TEST(ResolvConfTest, BlocksGoInAndComeOutLeavingTheRestByteForByte) {
  const struct {
    const char* what;
    std::string text;
    Servers servers;
    std::string with;  // the text with our block
  } cases[] = {
      {"plain file",
       "search example.test\nnameserver 192.0.2.53\n",
       {"198.51.100.53"},
       "search example.test\nnameserver 192.0.2.53\n# halvlink begin\nnameserver "
       "198.51.100.53\n# halvlink end\n"},
      {"no line end at the end",
       "nameserver 192.0.2.53",
       {"198.51.100.53", "2001:db8::53"},
       "nameserver 192.0.2.53\n# halvlink begin\n# halvlink joined\nnameserver 198.51.100.53\n"
       "nameserver 2001:db8::53\n# halvlink end\n"},
      {"empty file",
       "",
       {"198.51.100.53"},
       "# halvlink begin\nnameserver 198.51.100.53\n# halvlink end\n"},
      {"carriage returns and blanks kept",
       "nameserver 192.0.2.53\r\n\n  \n",
       {"198.51.100.53"},
       "nameserver 192.0.2.53\r\n\n  \n# halvlink begin\nnameserver 198.51.100.53\n# halvlink "
       "end\n"},
      {"no servers, no block", "options ndots:1\n", {}, "options ndots:1\n"},
  };
  for (const auto& c : cases) {
    const std::string with = HVXResolvConf::withBlock(c.text, c.servers);
    EXPECT_EQ(with, c.with) << c.what;
    EXPECT_EQ(HVXResolvConf::withoutBlock(with), c.text) << c.what;
    EXPECT_EQ(HVXResolvConf::ourServers(with), c.servers) << c.what;
    EXPECT_EQ(HVXResolvConf::systemServers(with), HVXResolvConf::systemServers(c.text)) << c.what;
    // A second write replaces the block instead of adding one.
    EXPECT_EQ(HVXResolvConf::withBlock(with, c.servers), c.with) << c.what;
    EXPECT_EQ(HVXResolvConf::withBlock(with, {}), c.text) << c.what;
  }
}

TEST(ResolvConfTest, OnlyExactBlocksAreOurs) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a user's line inside",
       "# halvlink begin\nnameserver 192.0.2.1\noptions edns0\n# halvlink end\n"},
      {"no end", "# halvlink begin\nnameserver 192.0.2.1\n"},
      {"indented marker", " # halvlink begin\nnameserver 192.0.2.1\n# halvlink end\n"},
      {"a comment after the server",
       "# halvlink begin\nnameserver 192.0.2.1 # x\n# halvlink end\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HVXResolvConf::withoutBlock(c.text), c.text) << c.what;
    EXPECT_TRUE(HVXResolvConf::ourServers(c.text).empty()) << c.what;
    EXPECT_EQ(HVXResolvConf::systemServers(c.text), Servers{"192.0.2.1"}) << c.what;
    const std::string with = HVXResolvConf::withBlock(c.text, {"198.51.100.53"});
    EXPECT_EQ(HVXResolvConf::withoutBlock(with), c.text) << c.what;
  }
}

TEST(ResolvConfTest, LinesSomeoneAddedAfterAJoinedBlockStayApart) {
  const std::string text =
      "nameserver 192.0.2.53\n# halvlink begin\n# halvlink joined\nnameserver 198.51.100.53\n"
      "# halvlink end\noptions edns0";
  EXPECT_EQ(HVXResolvConf::withoutBlock(text), "nameserver 192.0.2.53\noptions edns0");
}

TEST(ResolvConfTest, SystemServersAsTheResolverReadsThem) {
  const std::string text =
      "# comment nameserver 192.0.2.9\nnameserver\t192.0.2.1\nnameserver 192.0.2.2 # note\n"
      "nameservers 192.0.2.3\nnameserver\n; nameserver 192.0.2.4\n"
      "# halvlink begin\nnameserver 198.51.100.53\n# halvlink end\nnameserver 2001:db8::1%eth0\n";
  EXPECT_EQ(HVXResolvConf::systemServers(text),
            (Servers{"192.0.2.1", "192.0.2.2", "2001:db8::1%eth0"}));
  EXPECT_EQ(HVXResolvConf::ourServers(text), Servers{"198.51.100.53"});
}

TEST(ResolvConfTest, ResolvectlListings) {
  const std::string dns =
      "Global: 192.0.2.53 2001:db8::53\n"
      "Link 2 (en0): 192.0.2.1 fe80::1%2\n"
      "Link 3 (utun1): 198.51.100.53#dns.example\n"
      "Link 13 (utun10):\n";
  EXPECT_EQ(hvx_resolvectl_entries(dns, ""), (Servers{"192.0.2.53", "2001:db8::53"}));
  EXPECT_EQ(hvx_resolvectl_entries(dns, "en0"), (Servers{"192.0.2.1", "fe80::1%2"}));
  EXPECT_EQ(hvx_resolvectl_entries(dns, "utun1"), Servers{"198.51.100.53#dns.example"});
  EXPECT_TRUE(hvx_resolvectl_entries(dns, "utun10").empty());
  EXPECT_TRUE(hvx_resolvectl_entries(dns, "en9").empty());
  EXPECT_TRUE(hvx_resolvectl_entries("", "").empty());
}

}  // namespace
