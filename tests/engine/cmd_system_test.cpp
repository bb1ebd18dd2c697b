// The system commands: time-outs, language, system facts and the log folder, the core port,
// dropping a local connection, the error catalogue and the customer message table.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/engine/cmd/hv_sys_info.h"
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/runtime/hv_log.h"
#include "tests/engine/cmd_test_util.h"
#include "tests/engine/engine_test_util.h"
#include "tests/security/tls_test_pki.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::CmdReply;
using hvtest::RunCmd;

// Fixture that exists only to put back the process-wide state the commands change, so that each
// test starts from the same time-outs and the same catalogue language.
class CmdSystem : public ::testing::Test {
 protected:
  // Runs after every test, failed ones included; 20 and 30 are the values the first step of the
  // time-out test expects from an empty request, so a test that left other values behind would
  // shift the tests after it.
  void TearDown() override {
    g_hv_tap_conn_timeout.store(20);
    g_hv_tap_data_timeout.store(30);
    HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_CN);
  }
};

TEST_F(CmdSystem, TimeoutsKeepTheirValueForZero) {
  struct Step {
    const char* params;
    const char* conn;
    const char* data;
  };
  // The steps run in order, and each one sees what the step before it left in force. A zero or an
  // unparsable text keeps the current value instead of resetting it. "0x10" is read as a hex
  // number, giving 16. "65541" wraps to 65541 - 65536 = 5, the value already set.
  const Step steps[] = {
      {"{}", "20", "30"},
      {"{\"vpn_timeout_connect\": 5}", "5", "30"},
      {"{\"vpn_timeout_connect\": 0, \"vpn_timeout_io\": \"0x10\"}", "5", "16"},
      {"{\"vpn_timeout_connect\": \"65541\"}", "5", "16"},  // 16 bits: 65541 is 5
      {"no json", "5", "16"},
  };
  for (const Step& s : steps) {
    const CmdReply r = RunCmd("sys_set_ssl_timeout", s.params);
    // Every step answers 0, the non-JSON text included, so success of the code says nothing about
    // whether a value changed.
    EXPECT_EQ(r.code, 0) << s.params;
    EXPECT_EQ(r.Str("vpn_timeout_connect"), s.conn) << s.params;
    EXPECT_EQ(r.Str("vpn_timeout_io"), s.data) << s.params;
  }
  // The command writes the shared atomic itself, not only its reply.
  EXPECT_EQ(g_hv_tap_conn_timeout.load(), 5);
  // A zero in force (never set so by the command) goes back to the defaults.
  g_hv_tap_conn_timeout.store(0);
  // Both values are zeroed, so the empty request below must answer the defaults 20 and 30 rather
  // than echoing the zeros.
  g_hv_tap_data_timeout.store(0);
  const CmdReply r = RunCmd("sys_set_ssl_timeout", "{}");
  EXPECT_EQ(r.Str("vpn_timeout_connect"), "20");
  EXPECT_EQ(r.Str("vpn_timeout_io"), "30");
}

TEST_F(CmdSystem, LanguageOfTheCatalogue) {
  const std::string english = " Unknown error ";
  struct Step {
    const char* params;
    bool english;
  };
  // The steps run in order, and each checks one fixed code's catalogue text against the generic
  // English text. The language name matches regardless of case ("EN" and "en"). An unknown name
  // such as "fr" falls back to the Chinese text, as an absent key does.
  const Step steps[] = {
      {"{\"language\": \"EN\"}", true},
      {"{\"language\": \"\"}", true},
      {"{\"language\": \"fr\"}", false},
      {"{\"language\": \"en\"}", true},
      {"{}", false},  // the default word is Chinese
  };
  for (const Step& s : steps) {
    EXPECT_EQ(RunCmd("sys_set_language", s.params).code, 0) << s.params;
    EXPECT_EQ(HVSSLVPNError::GetMessage(0x0ABCDEF1) == english, s.english) << s.params;
  }
}

TEST_F(CmdSystem, SystemFactsAndAPrivateLogFolder) {
  hvtest::TempDir tmp;
  // Two folder levels that do not exist yet, so the command has to create the whole path.
  const std::string dir = (tmp.path / "logs" / "deeper").string();
  const CmdReply r = RunCmd("sys_set_info", HVJSON{{"os_version", "12.3"},
                                                   {"dev_id", std::string(100, 'D')},
                                                   {"os_version_code", "7"},
                                                   {"log_dir", dir},
                                                   {"os", "ignored"}});
  EXPECT_EQ(r.code, 0);
  // The reply carries nothing beyond its two codes, even though unknown keys such as "os" are
  // sent.
  EXPECT_EQ(r.OwnKeys(), 0u);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared: the new folder must be readable, writable and
  // searchable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const HV_SYS_INFO info = g_hv_sys_info.Get();
  EXPECT_EQ(info.os_version, "12.3");
  EXPECT_EQ(info.dev_id, std::string(100, 'D'));  // kept whole
  EXPECT_EQ(info.os_version_code, 7);
  EXPECT_FALSE(info.dev_model.empty());  // the kernel's text when none is given
  char path[256] = {};
  ASSERT_NE(HVLogging::Instance(), nullptr);
  // The logger now writes into the new folder under the fixed file name vpncore.log.
  HVLogging::Instance()->GetPath(path, sizeof(path));
  EXPECT_EQ(std::string(path), dir + "/vpncore.log");

  // A folder whose log path would need cutting is refused and nothing is created.
  const std::string long_dir = (tmp.path / std::string(250, 'L')).string();
  // The temp path plus 250 characters plus "/vpncore.log" does not fit the log path, so the
  // command answers 1. The check runs before any folder is made, which is why the path does not
  // exist afterwards.
  EXPECT_EQ(RunCmd("sys_set_info", HVJSON{{"log_dir", long_dir}}).code, 1);
  EXPECT_FALSE(std::filesystem::exists(long_dir));
  // Puts the logger back so that later tests do not keep the folder set here.
  HVLogging::Instance()->ResetForTesting();
}

TEST_F(CmdSystem, CorePortAndItsScriptUrl) {
  // With no core running, no port is known; the reply code is then 0.
  EXPECT_EQ(RunCmd("get_port").code, 0);  // no dock: no port
  hvtest::TestHubInstalled hub;
  hvtest::CoreLoop loop;
  // Once started, the core publishes the port it listens on in this atomic.
  const uint16_t port = g_hv_core_port.load();
  ASSERT_NE(port, 0);
  const CmdReply r = RunCmd("get_port", "{}");
  // The port comes back three ways: as the reply code, as text under "port" and under "_errcode".
  // It is also used to build the loopback auto-config URL.
  EXPECT_EQ(r.code, port);
  EXPECT_EQ(r.Str("port"), std::to_string(port));
  EXPECT_EQ(r.Str("pac_url"), "http://127.0.0.1:" + std::to_string(port) + "/get_pac");
  EXPECT_EQ(r.Str("_errcode"), std::to_string(port));
}

TEST_F(CmdSystem, DropTunnelActsOnlyOnTheCoreThread) {
  hvtest::CoreLoop loop;
  // Creates a context for this address and port 40123; the final true asks for it to be made.
  HV_TAP_CTX* ctx = loop.dock()->CtxMgr().GetTap(0x7F000001, 40123, true);
  ASSERT_NE(ctx, nullptr);
  CmdReply elsewhere;
  // Run from another thread, the command still answers 0 but leaves the context in place, as the
  // lookup below shows.
  std::thread([&] { elsewhere = RunCmd("sys_drop_tunnel", "{\"app_port\": \"40123\"}"); }).join();
  EXPECT_EQ(elsewhere.code, 0);
  EXPECT_EQ(loop.dock()->CtxMgr().GetTap(0x7F000001, 40123, false), ctx);
  // The port may be sent as text or as a JSON number. An unknown port answers 0 and leaves the
  // existing context alone.
  EXPECT_EQ(RunCmd("sys_drop_tunnel", "{\"app_port\": 40124}").code, 0);  // no such context
  EXPECT_EQ(loop.dock()->CtxMgr().GetTap(0x7F000001, 40123, false), ctx);
  // This call runs on the test thread, which drives the core loop, so here the context is dropped.
  EXPECT_EQ(RunCmd("sys_drop_tunnel", "{\"app_port\": 40123}").code, 0);
  EXPECT_EQ(loop.dock()->CtxMgr().GetTap(0x7F000001, 40123, false), nullptr);
}

TEST_F(CmdSystem, ErrorCatalogueExport) {
  HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_CN);  // the catalogue exists once it is used
  const CmdReply r = RunCmd("sys_get_error_messages");
  // Each entry must have a string code and both language texts.
  ASSERT_TRUE(r.json["errors"].is_array());
  ASSERT_FALSE(r.json["errors"].empty());
  for (const HVJSON& entry : r.json["errors"]) {
    EXPECT_TRUE(entry["errcode"].is_string());
    EXPECT_TRUE(entry.contains("errmsg_cn"));
    EXPECT_TRUE(entry.contains("errmsg_en"));
  }
}

// The customer message table travels through the core port's reverse proxy; a python server
// stands in for the core port and answers what it was asked.
class CmdSystemIntegration : public CmdSystem {
 protected:
  // Starts the python peer in the given mode and points the core port at it. The command then runs
  // on a worker thread, because on the core thread nothing is fetched. Afterwards the port is set
  // back to 0 so that later tests do not reach the finished peer.
  CmdReply Upgrade(const HVJSON& params, const char* mode = "json") {
    hvtest::AcceptPeer peer(
        {"python3", std::string(HV_SOURCE_DIR) + "/tests/engine/cmd_peer_server.py", mode});
    EXPECT_NE(peer.port(), 0);
    hvtest::CoreLoop loop;
    g_hv_core_port.store(peer.port());
    CmdReply reply;
    // The worker is joined before the port is cleared and before the loop and the peer go out of
    // scope.
    std::thread([&] { reply = RunCmd("sys_upgrade_error_messages", params); }).join();
    g_hv_core_port.store(0);
    return reply;
  }
};

TEST_F(CmdSystemIntegration, CustomerMessagesThroughTheReverseProxy) {
  struct Case {
    HVJSON params;
    const char* url;
    const char* host_header;
    int timeout;
  };
  // A given port stays in the URL. Port 0 and port 65536, which does not fit in 16 bits, both
  // leave the port out. "65535" as text is accepted. An IPv6 literal is put in brackets. Without a
  // timeout, 10 is forwarded. The peer echoes the request it received under "request".
  const Case cases[] = {
      {{{"host", "gw.example"}, {"port", 443}, {"sni", "sni.example"}, {"timeout", 3}},
       "https://gw.example:443/client/custom_lang.json",
       "sni.example",
       3},
      {{{"host", "gw.example"}, {"port", 0}}, "https://gw.example/client/custom_lang.json", "", 10},
      {{{"host", "gw.example"}, {"port", "65535"}},
       "https://gw.example:65535/client/custom_lang.json",
       "",
       10},
      {{{"host", "gw.example"}, {"port", 65536}},
       "https://gw.example/client/custom_lang.json",
       "",
       10},
      {{{"host", "fd00::5"}, {"port", 8443}},
       "https://[fd00::5]:8443/client/custom_lang.json",
       "",
       10},
  };
  for (const Case& c : cases) {
    const CmdReply r = Upgrade(c.params);
    EXPECT_EQ(r.code, 0) << c.url;
    EXPECT_EQ(hv_json_get_str(r.json["request"], "url"), c.url);
    // The forwarded host field equals whatever hv_json_get_str reads for "sni" from the
    // parameters, so cases without an sni compare against that same read of an absent key.
    EXPECT_EQ(hv_json_get_str(r.json["request"], "host"), hv_json_get_str(c.params, "sni"));
    EXPECT_EQ(hv_json_get_int(r.json["request"], "timeout"), c.timeout) << c.url;
    // The server name stands for the host in the Host header (the port stays).
    if (*c.host_header != '\0') {
      // rfind with start 0 tests for a prefix: the Host header must begin with the server name
      // followed by a colon.
      EXPECT_EQ(r.Str("host_header").rfind(std::string(c.host_header) + ":", 0), 0u);
    }
    ASSERT_TRUE(r.json["extra_error_msgs"].is_array()) << r.text;
  }
  HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
  // Once the cases are done, the English catalogue answers the text the peer served for this code,
  // so the upgrade merges the fetched messages into the catalogue.
  EXPECT_STREQ(HVSSLVPNError::GetMessage(0x0CC00777), "peer test text");
}

TEST_F(CmdSystemIntegration, FailuresAnswerTheCodesOnly) {
  // In both modes the peer's answer cannot be used; the command still answers 0 and adds no keys
  // of its own.
  for (const char* mode : {"text", "status"}) {
    const CmdReply r = Upgrade(HVJSON{{"host", "gw.example"}}, mode);
    EXPECT_EQ(r.code, 0) << mode;
    EXPECT_EQ(r.OwnKeys(), 0u) << mode << " " << r.text;
  }
  // A host too long for the URL is refused, never cut.
  const CmdReply r = Upgrade(HVJSON{{"host", std::string(300, 'h')}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.OwnKeys(), 0u);
  // On the core thread nothing is fetched.
  hvtest::CoreLoop loop;
  const CmdReply core = RunCmd("sys_upgrade_error_messages", HVJSON{{"host", "gw.example"}});
  EXPECT_EQ(core.code, 0);
  EXPECT_EQ(core.OwnKeys(), 0u);
}

}  // namespace
