// The proxy auto-configuration script: its exact lists and header, and its answers as a real
// PAC engine (Debian's pacparser, run from /usr/bin/python3) computes them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/session/hv_session.h"
#include "core/engine/session/hv_session_pac.h"
#include "core/runtime/hv_string_list.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/hv_test_process.h"

namespace {

// A 64-character ticket for SetOnlineUserInfo in the online tests.
const std::string kTicket(64, 'c');

// The script's line that starts with prefix.
std::string Line(const std::string& script, const std::string& prefix) {
  // The search needs a newline before the prefix, so a match on the script's first line is missed
  // and gives "".
  const size_t at = script.find("\n" + prefix);
  if (at == std::string::npos) return "";
  // With no newline after the match, find returns npos and substr takes the rest of the script.
  return script.substr(at + 1, script.find('\n', at + 1) - at - 1);
}

// FindProxyForURL's answers for the hosts, by pacparser.
std::vector<std::string> Evaluate(const std::string& script, const std::vector<std::string>& hosts,
                                  const std::string& resolver_json) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("hv_pac_" + std::to_string(getpid()) + ".js");
  EXPECT_TRUE(hvtest::WriteFile(path, script));
  std::string input;
  // One input line per host, in order: a URL and its host, tab separated.
  for (const std::string& h : hosts) input += "http://" + h + "/index.html\t" + h + "\n";
  hvtest::ProcessResult r = hvtest::RunProcess(
      {"/usr/bin/python3", std::string(HV_SOURCE_DIR) + "/tests/engine/pac_eval.py", path.string(),
       resolver_json},
      input, hvtest::Stderr::kCapture);
  std::filesystem::remove(path);
  EXPECT_EQ(r.status, 0) << r.out << r.err
                         << "\n(pacparser comes from Debian's python3-pacparser; "
                            "scripts/install-deps.sh installs it)";
  std::vector<std::string> out;
  size_t pos = 0;
  // One answer per output line; a trailing newline adds no empty entry, so the count matches the
  // hosts when each gets an answer.
  while (pos < r.out.size()) {
    const size_t nl = r.out.find('\n', pos);
    out.push_back(r.out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  return out;
}

TEST(PacScript, ListEntriesAreQuotedSafelyForJavaScript) {
  HVStringList list;
  // A quote, a backslash, control characters, the line separators U+2028 and U+2029, an empty
  // entry and a repeat of the first.
  for (const char* e : {"a'b", "c\\d", "e\nf\x7f", "g\xE2\x80\xA8h\xE2\x80\xA9", "", "a'b"}) {
    list.AddUnique(e);
  }
  // Quotes and backslashes are escaped, newline, DEL and both separators are dropped, the empty
  // entry stays as '' and the repeat is gone.
  EXPECT_EQ(hv_pac_render_list(list), R"('a\'b','c\\d','ef','gh','')");
  HVStringList ranges;
  // A one-address range renders as the plain address and a wider one as '@@first-last'; the range
  // added twice shows once.
  hv_pac_add_ipv4_range(ranges, 0x0A000001, 0x0A000001);
  hv_pac_add_ipv4_range(ranges, 0x0A000000, 0x0A0000FF);
  hv_pac_add_ipv4_range(ranges, 0x0A000000, 0x0A0000FF);
  const uint8_t a[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t b[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  hv_pac_add_ipv6_range(ranges, a, a);
  hv_pac_add_ipv6_range(ranges, a, b);
  // With an empty last bound the entry is the prefix followed by the first text.
  hv_pac_add_range_text(ranges, "x", "", "##");
  EXPECT_EQ(hv_pac_render_list(ranges),
            "'10.0.0.1','@@10.0.0.0-10.0.0.255','fd00::1','@@fd00::1-fd00::9','##x'");
}

TEST(PacScript, OnlineHeaderListsTheSessionTablesOnceInOrder) {
  hvtest::TestHubInstalled hub;
  hvtest::CoreLoop loop;
  // The local proxy port the header must point at.
  const uint16_t port = HVTapDock::GetLocalPort(nullptr, 0, 0);
  ASSERT_NE(port, 0);
  HVSession session;
  session.SetVpnServer("gw.test", 443, "sni.gw.test");
  session.SetOnlineUserInfo(5, 0, "", "u", kTicket.c_str(), 1, nullptr);
  session.AddBypassAddresses("10.0.0.0-10.0.0.255");
  session.SetBlockingExcludes("10.0.0.0-10.0.0.255|192.0.2.5-192.0.2.5|fd00::/126");
  // The host enters the proxy list ahead of its address.
  session.PutIPHostPair("10.1.1.1", "intranet.corp");
  session.BuildPacScript();
  const std::string script = session.PacScript();
  const std::string p = "127.0.0.1:" + std::to_string(port);
  const std::string header =
      "var DIRECT       = 'DIRECT';\n"
      "var HV_PROXY     = 'PROXY " +
      p + "; SOCKS " + p + "; SOCKS5 " + p +
      ";';\n"
      "var BLOCKED      = 'PROXY 127.0.0.1:10';\n"
      "var DIRECT_LIST  = ['localhost','127.*','sni.gw.test','gw.test',"
      "'@@10.0.0.0-10.0.0.255','192.0.2.5','@@fd00::-fd00::3'];\n"
      "var PROXY_LIST   = ['intranet.corp','10.1.1.1'];\n"
      "var EXCLUDE_LIST = [];\n"
      "var BLOCKED_LIST = [];\n"
      "function ip2Int(ip)\n{\n";
  EXPECT_EQ(script.substr(0, header.size()), header);
  const std::string tail = "    return DIRECT;\n}\n";
  ASSERT_GT(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  // While online, the reply served is the script itself.
  EXPECT_EQ(hv_session_pac_reply(&session), script);

  // Blocking fills the blocked list; a logout leaves the offline script.
  session.SetFlags(HV_SESSION_FLAG_INET_BLOCKING);
  session.BuildPacScript();
  EXPECT_EQ(Line(session.PacScript(), "var BLOCKED_LIST"),
            "var BLOCKED_LIST = ['@@0.0.0.1-255.255.255.255','*'];");
  // Zeroed user info alone swaps in the offline script without another BuildPacScript; the reply
  // is a more compact text of it.
  session.SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(session.PacScript(), "function FindProxyForURL(url, host){ return 'DIRECT'; }\n");
  EXPECT_EQ(hv_session_pac_reply(&session),
            "function FindProxyForURL(url,host){return 'DIRECT';}\n");
}

TEST(PacScript, RealPacEngineAnswersAsTheListsSayEvenWithHostileGatewayTexts) {
  HVSession session;
  // A gateway host with a quote, and an SNI that would add '*' to the direct list (and end
  // the script's line with a backslash) if it were pasted unescaped. (The engine refuses host
  // names with quotes, so they are not asked for.)
  session.SetVpnServer("gw'x.test", 443, "x','*\\");
  session.SetOnlineUserInfo(5, 0, "", "u", kTicket.c_str(), 1, nullptr);
  session.SetFlags(HV_SESSION_FLAG_INET_BLOCKING);
  // Service 1 brings a name, a /24 network, an include and two excludes split at ';'; service 2 a
  // name and a single address.
  session.SetServiceList(HVJSON::parse(R"([
      {"id": 1, "orig_servername": "app.corp", "orig_serverip": "10.2.0.0/24",
       "orig_typeport": "80", "hostname_includes": "inc.corp",
       "hostname_excludes": "ex.corp;*.ex2.corp"},
      {"id": 2, "access": 1, "orig_servername": "nc.corp", "orig_serverip": "10.5.0.1"}])")
                             .get<HVJSONArray>(),
                         0);
  session.PutIPHostPair("10.1.1.1", "intranet.corp");
  session.AddBypassAddresses("10.0.0.0-10.0.0.255");
  session.SetBlockingExcludes("10.0.0.0-10.0.0.255|192.0.2.5");
  session.BuildPacScript();
  const std::string script = session.PacScript();
  EXPECT_EQ(Line(script, "var DIRECT_LIST"),
            R"(var DIRECT_LIST  = ['localhost','127.*','x\',\'*\\','gw\'x.test',)"
            R"('@@10.0.0.0-10.0.0.255','192.0.2.5'];)");
  // Names and addresses come first in service order, then the mapped host and address, then the
  // /24 as a range, with the include last.
  EXPECT_EQ(Line(script, "var PROXY_LIST"),
            "var PROXY_LIST   = ['app.corp','10.2.0.0','nc.corp','10.5.0.1','intranet.corp',"
            "'10.1.1.1','@@10.2.0.0-10.2.0.255','inc.corp'];");
  EXPECT_EQ(Line(script, "var EXCLUDE_LIST"), "var EXCLUDE_LIST = ['ex.corp','*.ex2.corp'];");

  // The same port the script's proxy string names.
  const std::string p = "127.0.0.1:" + std::to_string(HVTapDock::GetLocalPort(nullptr, 0, 0));
  const std::string proxy = "PROXY " + p + "; SOCKS " + p + "; SOCKS5 " + p + ";";
  struct Case {
    std::string host;
    std::string answer;
  } cases[] = {
      {"localhost", "DIRECT"},
      {"127.0.0.1", "DIRECT"},
      {"10.0.0.9", "DIRECT"},  // bypass range
      {"192.0.2.5", "DIRECT"},
      {"loop.test", "DIRECT"},  // resolved to 127.0.0.2 by the browser
      {"app.corp", proxy},
      {"intranet.corp", proxy},
      {"10.1.1.1", proxy},
      {"10.2.0.77", proxy},
      {"inc.corp", proxy},
      {"ex.corp", "PROXY 127.0.0.1:10"},
      {"a.ex2.corp", "PROXY 127.0.0.1:10"},
      {"other.test", proxy},  // not excluded (and no '*' slipped into the direct list)
  };
  std::vector<std::string> hosts;
  for (const Case& c : cases) hosts.push_back(c.host);
  const std::vector<std::string> got =
      Evaluate(script, hosts, R"({"loop.test": "127.0.0.2", "app.corp": "10.2.0.1"})");
  ASSERT_EQ(got.size(), hosts.size());
  // Answers are compared in input order, one per host.
  for (size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(got[i], cases[i].answer) << hosts[i];

  // Without blocking and without exclusions, unlisted hosts go direct.
  session.ClearFlags(HV_SESSION_FLAG_INET_BLOCKING);
  // A service without excludes, so the exclusion list is left empty.
  session.SetServiceList(HVJSON::parse(R"([{"id": 1, "orig_servername": "app.corp",
      "orig_serverip": "10.2.0.0/24", "orig_typeport": "80"}])")
                             .get<HVJSONArray>(),
                         0);
  session.BuildPacScript();
  // Without blocking, the unlisted host and the former exclude go DIRECT and only the service
  // network is proxied.
  EXPECT_EQ(Evaluate(session.PacScript(), {"other.test", "10.2.0.1", "ex.corp"}, "{}"),
            (std::vector<std::string>{"DIRECT", proxy, "DIRECT"}));
}

}  // namespace
