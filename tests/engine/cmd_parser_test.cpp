// The command interpreter: the table by name and prefix, the reply convention, lenient
// parameters, the JSON-RPC envelope, the log-level family, and what never reaches the log.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/session/hv_session.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"
#include "tests/engine/cmd_test_util.h"
#include "tests/engine/engine_test_util.h"

namespace {

using hvtest::CmdReply;
using hvtest::RunCmd;

// Restores the console threshold that the log-level commands change.
class CmdParser : public ::testing::Test {
 protected:
  // Saves the threshold before each test; TearDown puts it back, so a log_set_ case that raises or
  // lowers it cannot leak into later tests.
  void SetUp() override { level_ = g_hv_log_level.load(); }
  void TearDown() override { g_hv_log_level.store(level_); }
  int level_ = 0;
};

TEST_F(CmdParser, NamesReachTheirRowOrAreUnknown) {
  struct Case {
    const char* name;
    const char* params;
    int code;
    size_t own_keys;  // besides the codes ("_errmsg" counts)
  };
  const std::string long_name = "get_debug_" + std::string(22, 'x');  // 32 characters
  // Each case gives the command name, its parameters (nullptr sends none), the code expected both
  // in the reply and under the two code keys, and how many other keys the reply has. Names match
  // case-sensitively, so upper-case forms of known names are unknown. Unparsable text or an array
  // as parameters still runs get_debug, which answers its four keys.
  const Case cases[] = {
      {"no_such_command", "{}", -32601, 1},
      {long_name.c_str(), "{}", -32601, 1},
      {"", nullptr, -32601, 1},
      {"core_resume", "{}", -32601, 1},  // the entry's own command is unknown here
      {"GET_DEBUG", "{}", -32601, 1},
      {"Log_set_debug", "{}", -32601, 1},
      {"get_debug", "not json at all", 0, 4},
      {"get_debug", "[1, 2]", 0, 4},
      {"sys_get_hook", nullptr, 0, 2},
      {"smail_get_proxy", "{}", 0, 1},
      {"sys_ssl_key_vendor", "{}", 0, 0},
      {"vspace_erase", "{}", 0, 0},
      {"agent_start", "{}", 0, 0},
      {"test_morvald", "{}", 0, 0},
      // Prefix rows hand any name to their module, which answers 0 for names it lacks.
      {"orvkey_not_a_command", "{}", 0, 0},
      {"token_", "{}", 0, 0},
  };
  for (const Case& c : cases) {
    const CmdReply r = RunCmd(c.name, c.params);
    const std::string code = std::to_string(c.code);
    EXPECT_EQ(r.code, c.code) << c.name;
    // The code appears twice, under "_errcode" and "errcode", each time as the decimal text of
    // r.code.
    EXPECT_EQ(r.Str("_errcode"), code) << c.name;
    EXPECT_EQ(r.Str("errcode"), code) << c.name;
    EXPECT_EQ(r.OwnKeys(), c.own_keys) << c.name << " " << r.text;
    // Only unknown names carry a message, and it is the one key counted for them.
    if (c.code == -32601) {
      EXPECT_EQ(r.Str("_errmsg"), "Method not found") << c.name;
    }
  }
  // The two keys counted for sys_get_hook are "net" and "io", both "0" here.
  const CmdReply hook = RunCmd("sys_get_hook");
  EXPECT_EQ(hook.Str("net"), "0");
  EXPECT_EQ(hook.Str("io"), "0");
  // The single key of smail_get_proxy must hold an array.
  EXPECT_TRUE(RunCmd("smail_get_proxy").json["smail_transparent_proxies"].is_array());
}

TEST_F(CmdParser, SessionNamesWithoutASessionAnswerOnlyTheCode) {
  // Before the core starts there is no session (an earlier test may have made one).
  HVSession* saved = g_hv_session;
  g_hv_session = nullptr;
  // A session-prefixed name that no row handles gets the same answer as real session commands, so
  // the reply does not tell a missing session apart from an unknown name.
  for (const char* name : {"session_get_vpn", "session_set_userdata", "session_unknown_name"}) {
    const CmdReply r = RunCmd(name, "{\"uid\": 1}");
    EXPECT_EQ(r.code, 0x02000404) << name;
    // The whole reply text is compared: only the two code keys, each holding the code as decimal
    // text, in this order and spacing.
    EXPECT_EQ(r.text, "{\"_errcode\": \"33555460\", \"errcode\": \"33555460\"}") << name;
  }
  g_hv_session = saved;
}

TEST_F(CmdParser, JsonRpcEnvelope) {
  HVJSON request;
  std::string error;
  hv_json_parse(request, "{\"jsonrpc\":\"2.0\",\"method\":\"get_debug\",\"id\":7}", error);
  HVJSONObject reply;
  // The reply must carry jsonrpc, method and id copied from the request, the command's own reply
  // under "result", and an "error" object.
  HVCmdParser::ExecuteJsonRpc(request, reply);
  const HVJSON whole(reply);
  EXPECT_EQ(whole["jsonrpc"], "2.0");
  EXPECT_EQ(whole["method"], "get_debug");
  EXPECT_EQ(whole["id"], 7);
  EXPECT_EQ(whole["result"]["tunnel"], "0");
  EXPECT_EQ(whole["result"]["debug"], "0");
  EXPECT_EQ(whole["result"]["_errcode"], "0");
  EXPECT_EQ(whole["result"]["errcode"], "0");
  EXPECT_TRUE(whole["result"].contains("log_level_name"));
  // A success carries an error object too, its code as text.
  EXPECT_EQ(hv_json_dump(whole["error"]), "{\"code\": \"0\"}");

  struct Case {
    const char* request;
    const char* error;
  };
  // get_pac and message must be unknown through the envelope. A string as params still runs the
  // command and succeeds. An empty request has no method and is unknown.
  const Case cases[] = {
      // The two raw commands are not reachable here.
      {"{\"method\":\"get_pac\",\"id\":1}",
       "{\"code\": \"-32601\", \"message\": \"Method not found\"}"},
      {"{\"method\":\"message\",\"params\":{\"msgid\":\"sac_get_portal\"}}",
       "{\"code\": \"-32601\", \"message\": \"Method not found\"}"},
      {"{\"method\":\"sys_set_ssl_timeout\",\"params\":\"not an object\"}", "{\"code\": \"0\"}"},
      {"{}", "{\"code\": \"-32601\", \"message\": \"Method not found\"}"},
  };
  for (const Case& c : cases) {
    hv_json_parse(request, c.request, error);
    HVJSONObject out;
    HVCmdParser::ExecuteJsonRpc(request, out);
    EXPECT_EQ(hv_json_dump(HVJSON(out)["error"]), c.error) << c.request;
    EXPECT_TRUE(HVJSON(out).contains("jsonrpc")) << c.request;  // copied as null when missing
  }
}

TEST_F(CmdParser, LogLevelWordsIgnoreCaseButThePrefixDoesNot) {
  struct Case {
    const char* name;
    int level;  // threshold afterwards; the start is 4
    const char* word;
  };
  // The word after log_set_ is matched without regard to case, and ALL acts as trace. Unknown
  // words, an empty word and flush answer 0 but leave the threshold at info. The level name is
  // padded to five characters, as "info " shows.
  const Case cases[] = {
      {"log_set_trace", 2, "trace"}, {"log_set_ALL", 2, "trace"},   {"log_set_DEBUG", 3, "debug"},
      {"log_set_Info", 4, "info "},  {"log_set_error", 6, "error"}, {"log_set_verbose", 4, "info "},
      {"log_set_", 4, "info "},      {"log_set_flush", 4, "info "},
  };
  for (const Case& c : cases) {
    // Every case starts from info (4), so a case that changes nothing reads 4 back.
    g_hv_log_level.store(HV_LOG_INFO);
    const CmdReply r = RunCmd(c.name);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(g_hv_log_level.load(), c.level) << c.name;
    EXPECT_EQ(r.Str("log_level"), std::to_string(c.level)) << c.name;
    EXPECT_EQ(r.Str("log_level_name"), c.word) << c.name;
  }
  // 9 is outside the levels named above, so get_debug reports it as "dunno".
  g_hv_log_level.store(9);
  EXPECT_EQ(RunCmd("get_debug").Str("log_level_name"), "dunno");
}

TEST_F(CmdParser, RepliesReachTheLogByNameAndCodeOnly) {
  hvtest::LogCapture log;
  // The key goes in as a parameter and the six-digit code comes back in the reply. The captured
  // log must hold the command name but neither the code nor the key.
  const CmdReply r = RunCmd("token_generate_totp", "{\"key\": \"GEZDGNBVGY3TQOJQ\"}");
  ASSERT_EQ(r.code, 0);
  const std::string code = r.Str("token_totp");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(log.Contains("token_generate_totp"));
  EXPECT_FALSE(log.Contains(code));
  EXPECT_FALSE(log.Contains("GEZDGNBVGY3TQOJQ"));
}

TEST_F(CmdParser, NetworkProbesRefuseTheCoreThread) {
  hvtest::CoreLoop loop;
  for (const char* name : {"tools_probe_connect", "tools_probe_ipinfo"}) {
    const CmdReply r = RunCmd(name, "{\"host\": \"127.0.0.1\", \"port\": 1}");
    // Both probes answer 0x0FFFFFFF, given in decimal under "_errcode", together with a non-empty
    // message.
    EXPECT_EQ(r.code, 0x0FFFFFFF) << name;
    EXPECT_EQ(r.Str("_errcode"), "268435455") << name;
    EXPECT_FALSE(r.Str("_errmsg").empty()) << name;
  }
}

TEST_F(CmdParser, CommandsRunOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads each run 50 rounds of two commands, 400 commands in all, at the same time. Any
  // non-zero code or wrong debug value adds one to wrong.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (RunCmd("sys_set_ssl_timeout", "{}").code != 0) ++wrong;
        if (RunCmd("get_debug").Str("debug") != "0") ++wrong;
      }
    });
  }
  // Every thread is joined before wrong is read, so every increment is counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
