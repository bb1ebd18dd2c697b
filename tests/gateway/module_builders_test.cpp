// Request builders of the message module: the gateway keys each request gets, with the defaults
// that missing, null and ill-typed members take; the password-policy normaliser; builds through
// the message context (repeatable bytes, the session's gateway for session-bearing requests).
#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/engine/msg/hv_vpn_msg_context.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "core/security/hv_ssl_context.h"
#include "tests/gateway/hv_gateway_test_util.h"
#include "tests/gateway/module_test_util.h"

namespace {

const std::string kTicket = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Fixture: each test starts with TLS set up and no module table, and ends with no global session,
// so a session that GoOnline points g_hv_session at never outlives its test.
class ModuleBuilders : public testing::Test {
 protected:
  void SetUp() override {
    hv_ssl_init();
    // Passing nullptr means no module table set by an earlier test carries into this one.
    hv_vpn_msg_set_modules(nullptr);
  }
  // g_hv_session may point at an HVSession on a finished test's stack; clearing it keeps later
  // tests from seeing that pointer.
  void TearDown() override { g_hv_session = nullptr; }

  // Builds tag's request with a module on a context carrying that tag.
  static int Build(uint32_t tag, const std::string& json, HVJSONObject* out,
                   HVTestTapCtx* t = nullptr) {
    // The local context is used only when the caller passes none; a caller's context keeps its own
    // fields, such as vpn_bev.
    HVTestTapCtx local(tag);
    HVTestTapCtx& ctx = t != nullptr ? *t : local;
    // The tag is written on whichever context is used, so a passed-in context made for another tag
    // still carries this one.
    ctx->msgtag = tag;
    HVVPNModule module(ctx.get());
    // Returns BuildRequest's status and fills out in place; the tests treat 0 as success and read
    // out even when it is not checked.
    return module.BuildRequest(tag, hv_test_parse(json), *out);
  }
  // Dumps the object as one string so a whole request compares at once; the expected texts list
  // keys in sorted order.
  static std::string Dump(const HVJSONObject& o) { return hv_json_dump(HVJSON(o)); }

  void GoOnline(HVSession* session, uint32_t uid = 42) {
    session->SetVpnServer("10.9.9.9", 8443, "session.test");
    session->SetUid(uid);
    session->SetTicket(kTicket.c_str());
    session->SetUsername("alice");
    g_hv_session = session;
  }
};

// vpn_host fills hostname when hostname is missing or empty, and vpn_port defaults to 443; the
// text "0x1BB" also gives 443. An empty client_type becomes mac and a numeric package_name becomes
// "5". A non-object body gives every default, and AccessMethod is 22 in each case.
TEST_F(ModuleBuilders, PortalRequest) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"vpn_host": "gw.test"})",
       R"({"AccessMethod": 22, "client_type": "mac", "client_version": "", "hostname": "gw.test", "package_name": "", "port": 443})"},
      {R"({"hostname": "", "vpn_host": "gw.test", "vpn_port": "0x1BB", "client_type": ""})",
       R"({"AccessMethod": 22, "client_type": "mac", "client_version": "", "hostname": "gw.test", "package_name": "", "port": 443})"},
      {R"({"hostname": "h", "vpn_host": "gw.test", "vpn_port": 8443, "package_name": 5, "client_version": null, "client_type": "linux"})",
       R"({"AccessMethod": 22, "client_type": "linux", "client_version": "", "hostname": "h", "package_name": "5", "port": 8443})"},
      {R"({"vpn_port": [1], "hostname": null})",
       R"({"AccessMethod": 22, "client_type": "mac", "client_version": "", "hostname": "", "package_name": "", "port": 443})"},
      {"[1, 2]",
       R"({"AccessMethod": 22, "client_type": "mac", "client_version": "", "hostname": "", "package_name": "", "port": 443})"},
  };
  for (const auto& c : cases) {
    HVJSONObject out;
    EXPECT_EQ(Build(HV_MSG_SAC_GET_PORTAL, c.json, &out), 0);
    EXPECT_EQ(Dump(out), c.expected) << c.json;
  }
}

// code_type "sms" gives type 1, "email" 257, and other text (case matters, so "SMS") 0. Number
// members come out as text, numeric text as numbers, and true as 1. PASSWORD_SET always adds
// usertype 2; a body without a ticket gets 32 zeros, while a body ticket "abc" leaves no ticket
// key. HEARTBEAT and the raw tag 0x02000210 build an empty object.
TEST_F(ModuleBuilders, SimpleRequestsTakeTheirDefaults) {
  struct Case {
    uint32_t tag;
    const char* json;
    const char* expected;
  } cases[] = {
      {HV_MSG_SAC_CODE_SEND, R"({"code_type": "sms", "code_target": "138"})",
       R"({"phone": "138", "type": 1})"},
      {HV_MSG_SAC_CODE_SEND, R"({"code_type": "email", "code_target": "a@b"})",
       R"({"phone": "a@b", "type": 257})"},
      {HV_MSG_SAC_CODE_SEND, R"({"code_type": "SMS", "code_target": 138})",
       R"({"phone": "138", "type": 0})"},
      {HV_MSG_SAC_CODE_SEND, "{}", R"({"phone": "", "type": 0})"},
      {HV_MSG_SAC_LOGOUT, R"({"x": 1})", R"({"hostcheck_result": 0})"},
      {HV_MSG_SAC_WEBSSO_URL, R"({"username": "u", "password": "p", "service_id": "12"})",
       R"({"password": "p", "service_id": 12, "username": "u"})"},
      {HV_MSG_SAC_WEBSSO_URL, R"({"service_id": {"a": 1}, "password": null})",
       R"({"password": "", "service_id": 0, "username": ""})"},
      {HV_MSG_SAC_ACCOUNT_UNLOOK, R"({"ticket": "t", "user": "u", "type": true, "code": 77})",
       R"({"code": "77", "ticket": "t", "type": 1, "user": "u"})"},
      {HV_MSG_SAC_ACCOUNT_UNLOOK, "{}", R"({"code": "", "ticket": "", "type": 0, "user": ""})"},
      {HV_MSG_SAC_APP_LIST, R"({"app_identify": "id", "package_name": ["p"]})",
       R"({"app_identify": "id", "os": "macOS", "package_name": "[\"p\"]"})"},
      {HV_MSG_SAC_PASSWORD_SET,
       R"({"username": "u", "auth_id": "3", "password_old": "o", "password_new": "n", "emark": "e"})",
       R"({"authserid": 3, "emark": "e", "new_pass": "n", "old_pass": "o", "ticket": "00000000000000000000000000000000", "username": "u", "usertype": 2})"},
      {HV_MSG_SAC_PASSWORD_SET, R"({"ticket": "abc"})",
       R"({"authserid": 0, "emark": "", "new_pass": "", "old_pass": "", "username": "", "usertype": 2})"},
      {HV_MSG_SAC_SINGLE_LOGIN, R"({"ticket": 5})", R"({"ticket": "5"})"},
      {HV_MSG_SAC_HEARTBEAT, R"({"a": 1})", "{}"},
      {0x02000210, R"({"a": 1})", "{}"},
      {HV_MSG_SAC_QRCODE_GET, R"({"auth_sub_id": "7", "username": "u"})",
       R"({"authid": 7, "username": "u"})"},
      {HV_MSG_SAC_QRCODE_GET2, R"({"ticket": "t"})",
       R"({"authid": 0, "ticket": "t", "username": ""})"},
  };
  // Both the status and the full dump are checked; on failure the tag is printed in hex beside the
  // body.
  for (const auto& c : cases) {
    HVJSONObject out;
    EXPECT_EQ(Build(c.tag, c.json, &out), 0) << c.json;
    EXPECT_EQ(Dump(out), c.expected) << std::hex << c.tag << " " << c.json;
  }
}

// hostname takes vpn_host only when it is missing or null, not when empty. port is read before
// vpn_port, and a null port gives 0 with no fall-back. ticket is always present, empty if not
// given. In every case version is fixed and the request has 8 keys.
TEST_F(ModuleBuilders, QRCodeCheckHostPortAndTicket) {
  struct Case {
    const char* json;
    const char* hostname;
    int port;
    const char* ticket;
  } cases[] = {
      {R"({"hostname": "", "vpn_host": "v"})", "", 443, ""},
      {R"({"vpn_host": "v", "vpn_port": 8443})", "v", 8443, ""},
      {R"({"hostname": null, "vpn_host": "v", "port": 1, "vpn_port": 2})", "v", 1, ""},
      {R"({"hostname": "h", "port": null, "vpn_port": 2, "ticket": "t"})", "h", 0, "t"},
  };
  for (const auto& c : cases) {
    HVJSONObject out;
    // Only the keys of out are checked here, not the status.
    Build(HV_MSG_SAC_QRCODE_CHECK, c.json, &out);
    HVJSON o(out);
    EXPECT_EQ(hv_json_get_str(o, "hostname"), c.hostname) << c.json;
    // The -1 default tells a missing port apart from a port of 0.
    EXPECT_EQ(hv_json_get_int(o, "port", -1), c.port) << c.json;
    // The "missing" default tells an absent ticket apart from an empty one.
    EXPECT_EQ(hv_json_get_str(o, "ticket", "missing"), c.ticket) << c.json;
    EXPECT_EQ(hv_json_get_str(o, "version"), "201804");
    EXPECT_EQ(out.size(), 8u);
  }
  // Online: the session's ticket fills in for a missing one.
  HVSession session;
  GoOnline(&session);
  HVJSONObject out;
  // With an empty body, both QRCODE_CHECK2 and QRCODE_GET take kTicket from the online session.
  Build(HV_MSG_SAC_QRCODE_CHECK2, "{}", &out);
  EXPECT_EQ(hv_json_get_str(HVJSON(out), "ticket"), kTicket);
  // Build writes into out in place, so it is cleared before the next build.
  out.clear();
  Build(HV_MSG_SAC_QRCODE_GET, "{}", &out);
  EXPECT_EQ(hv_json_get_str(HVJSON(out), "ticket"), kTicket);
}

// Text hostbinds are split on ',', ';' and '|', with empty pieces and repeats dropped, so
// "a,b;;a|c" gives a, b, c. An array is copied as it is, repeats and non-strings included. Any
// other type, null or a missing key gives an empty list, and hostcheck_result is 0 each time.
TEST_F(ModuleBuilders, BindHostList) {
  struct Case {
    const char* json;
    const char* hb_list;
  } cases[] = {
      {R"({"hostbinds": "a,b;;a|c"})", R"(["a", "b", "c"])"},
      {R"({"hostbinds": ["x", 5, "x"]})", R"(["x", 5, "x"])"},
      {R"({"hostbinds": 17})", "[]"},
      {R"({"hostbinds": null})", "[]"},
      {R"({"hostbinds": ",;|"})", "[]"},
      {"{}", "[]"},
  };
  for (const auto& c : cases) {
    HVJSONObject out;
    Build(HV_MSG_SAC_BIND_HOST, c.json, &out);
    EXPECT_EQ(hv_json_dump(out["hb_list"]), c.hb_list) << c.json;
    EXPECT_EQ(hv_json_dump(out["hostcheck_result"]), "0");
  }
  // No gateway connection: no active hardware address.
  HVTestTapCtx t;
  // A context without vpn_bev, and a null context, both give an empty address.
  EXPECT_EQ(HVVPNModule::GetActivedHwaddr(t.get()), "");
  EXPECT_EQ(HVVPNModule::GetActivedHwaddr(nullptr), "");
}

// A local IPv4 address of an interface with a non-zero hardware address, and that address text.
bool FindHardwareInterface(std::string* ip, std::string* mac) {
  // Returns false when getifaddrs fails, leaving ip and mac untouched.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  // The first pass maps each interface name to its link-layer address as upper-case hex pairs
  // joined by '-', the text the test expects GetActivedHwaddr to return.
  std::map<std::string, std::string> macs;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    // Only six-byte addresses are kept; sll_addr is printed for exactly six bytes.
    if (ll->sll_halen != 6) continue;
    char text[18];
    std::snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", ll->sll_addr[0],
                  ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                  ll->sll_addr[5]);
    // All-zero addresses, as loopback reports, are left out, so those interfaces never qualify.
    if (std::string(text) != "00-00-00-00-00-00") macs[i->ifa_name] = text;
  }
  bool found = false;
  // The second pass takes the first IPv4 address of an up interface that has a kept address, and
  // stops once one is found.
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
        (i->ifa_flags & IFF_UP) == 0 || macs.count(i->ifa_name) == 0) {
      continue;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
              sizeof(text));
    *ip = text;
    *mac = macs[i->ifa_name];
    found = true;
  }
  // The list is freed on both outcomes, after ip and mac have been copied into std::string.
  freeifaddrs(list);
  return found;
}

// A TCP connection from this machine to one of its own addresses, as a bufferevent.
struct LocalConnection {
  // The base is created on construction and freed by the destructor, even when Open fails.
  event_base* base = event_base_new();
  bufferevent* bev = nullptr;
  int listener = -1;
  int accepted = -1;

  // Binds a listener to ip on port 0, reads back the port the kernel chose, connects a client
  // socket to it and accepts. The client end goes into bev, so its local address is ip. Returns
  // false if bind, listen, getsockname or connect fails.
  bool Open(const std::string& ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t len = sizeof(sa);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      close(fd);
      return false;
    }
    // The accepted end is kept only so the destructor can close it.
    accepted = accept(listener, nullptr, nullptr);
    // With BEV_OPT_CLOSE_ON_FREE, bufferevent_free closes fd, so the destructor does not close it
    // separately.
    bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    return bev != nullptr;
  }
  // Frees bev first, which closes the client socket, then the accepted and listening sockets, then
  // the base.
  ~LocalConnection() {
    if (bev != nullptr) bufferevent_free(bev);
    if (accepted >= 0) close(accepted);
    if (listener >= 0) close(listener);
    event_base_free(base);
  }
};

// GetActivedHwaddr reads the address of the connection in vpn_bev. Over loopback there is none, so
// the body's hostbinds pass through. Over a real interface that address replaces the list, for
// BIND_HOST and GET_USERDATA alike.
TEST_F(ModuleBuilders, HostBindingTakesTheActiveInterface) {
  // Over loopback the interface reports an all-zero address: no active address.
  {
    LocalConnection loop;
    ASSERT_TRUE(loop.Open("127.0.0.1"));
    HVTestTapCtx t(HV_MSG_SAC_BIND_HOST);
    t->vpn_bev = loop.bev;
    EXPECT_EQ(HVVPNModule::GetActivedHwaddr(t.get()), "");
    HVJSONObject out;
    Build(HV_MSG_SAC_BIND_HOST, R"({"hostbinds": "x;y"})", &out, &t);
    EXPECT_EQ(hv_json_dump(out["hb_list"]), R"(["x", "y"])");
    // The bufferevent belongs to loop; the pointer is cleared before t is destroyed, and t is
    // destroyed before loop.
    t->vpn_bev = nullptr;
  }
  std::string ip, mac;
  // A machine without such an interface skips the rest instead of failing.
  if (!FindHardwareInterface(&ip, &mac)) GTEST_SKIP() << "no interface with a hardware address";
  LocalConnection conn;
  ASSERT_TRUE(conn.Open(ip));
  // Both tags share one connection, and each gets its own context.
  for (uint32_t tag : {HV_MSG_SAC_BIND_HOST, HV_MSG_SAC_GET_USERDATA}) {
    HVTestTapCtx t(tag);
    t->vpn_bev = conn.bev;
    EXPECT_EQ(HVVPNModule::GetActivedHwaddr(t.get()), mac);
    HVJSONObject out;
    Build(tag, R"({"hostbinds": ["x", "y"]})", &out, &t);
    // The body's array ["x", "y"] is replaced by a list holding only the interface address.
    EXPECT_EQ(hv_json_dump(out["hb_list"]), "[\"" + mac + "\"]");
    t->vpn_bev = nullptr;
  }
}

// Without g_hv_session, and with a session whose uid is 0, SMAIL_SESSION returns 0x02000404; the
// first failure leaves out empty. Once online, the body's ticket "x" gives way to kTicket, the
// number token 123456 becomes the text otp, and user_name comes from the session.
TEST_F(ModuleBuilders, MailSessionNeedsAnOnlineSession) {
  HVJSONObject out;
  EXPECT_EQ(Build(HV_MSG_SMAIL_SESSION, R"({"token": "1", "session": "s"})", &out), 0x02000404);
  EXPECT_TRUE(out.empty());
  HVSession session;
  GoOnline(&session, 0);  // a session without a user is offline
  EXPECT_EQ(Build(HV_MSG_SMAIL_SESSION, "{}", &out), 0x02000404);
  // The same session object gains a user, so g_hv_session is online without calling GoOnline
  // again.
  session.SetUid(42);
  // A stale key in out checks that the build overwrites it.
  out["ticket"] = "other";
  ASSERT_EQ(
      Build(HV_MSG_SMAIL_SESSION, R"({"token": 123456, "session": "s", "ticket": "x"})", &out), 0);
  EXPECT_EQ(Dump(out),
            R"({"account_type": 0, "otp": "123456", "service_id": 0, "session": "s", "ticket": ")" +
                kTicket + R"(", "user_name": "alice"})");
}

TEST_F(ModuleBuilders, AgentLoginInstallsTheCertificateOrFails) {
  // A PKCS#12 bundle protected by "pw" is base64-encoded and sent as username.
  const auto p12 = hv_module_test_pkcs12("pw", false);
  ASSERT_FALSE(p12.empty());
  const std::string b64 = hv_module_test_base64(p12);

  HVJSONObject out;
  // With auth_type 13 or 5 (number or text), username is read as a bundle. A wrong password gives
  // HV_PKCS12_PARSE and non-base64 text gives HV_PKCS12_NOT_PKCS12, and both leave out empty.
  EXPECT_EQ(Build(HV_MSG_AGENT_LOGIN,
                  R"({"auth_type": 13, "username": ")" + b64 + R"(", "password": "wrong"})", &out),
            HV_PKCS12_PARSE);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Build(HV_MSG_AGENT_LOGIN,
                  R"({"auth_type": 5, "username": "not base64!", "password": "pw"})", &out),
            HV_PKCS12_NOT_PKCS12);
  EXPECT_TRUE(out.empty());

  ASSERT_EQ(
      Build(HV_MSG_AGENT_LOGIN,
            R"({"auth_type": "5", "username": ")" + b64 + R"(", "password": "pw", "emark": "m"})",
            &out),
      0);
  // Once the bundle is accepted, the request carries neither it nor the password; emark and
  // ClientDesc remain.
  EXPECT_EQ(Dump(out), R"({"ClientDesc": "Agent", "emark": "m", "password": "", "username": ""})");

  out.clear();
  // Without auth_type, username and password are copied as given, the number 1234 as text.
  ASSERT_EQ(Build(HV_MSG_AGENT_LOGIN, R"({"username": "bob", "password": 1234})", &out), 0);
  EXPECT_EQ(Dump(out),
            R"({"ClientDesc": "Agent", "emark": "", "password": "1234", "username": "bob"})");
}

// Empty, unparsable or non-object text gives min_len 6, max_len 32 and 0 for the rest, all as
// text. number alone gives digit 1, and number_size 3 replaces it with 3. low_size 4 is ignored
// because low_letter is 0. spe_size -2 stays as it is. A null pass_min keeps 6, but pass_max "x"
// gives 0.
TEST_F(ModuleBuilders, PasswordPolicy) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"",
       R"({"alert_days": "0", "digit": "0", "expire_days": "0", "lower": "0", "max_len": "32", "min_len": "6", "reset_1st_logon": "0", "same_to_old": "0", "special": "0", "upper": "0"})"},
      {"not json",
       R"({"alert_days": "0", "digit": "0", "expire_days": "0", "lower": "0", "max_len": "32", "min_len": "6", "reset_1st_logon": "0", "same_to_old": "0", "special": "0", "upper": "0"})"},
      {R"({"number": 1})",
       R"({"alert_days": "0", "digit": "1", "expire_days": "0", "lower": "0", "max_len": "32", "min_len": "6", "reset_1st_logon": "0", "same_to_old": "0", "special": "0", "upper": "0"})"},
      {R"({"number": "1", "number_size": "3", "low_letter": 0, "low_size": 4, "up_letter": true, "spe_letter": 1, "spe_size": -2, "pass_min": null, "pass_max": "x", "pass_change": 90, "pass_warning": 7, "first_login": 1, "same_pass": 1})",
       R"({"alert_days": "7", "digit": "3", "expire_days": "90", "lower": "0", "max_len": "0", "min_len": "6", "reset_1st_logon": "1", "same_to_old": "1", "special": "-2", "upper": "1"})"},
      {"[1]",
       R"({"alert_days": "0", "digit": "0", "expire_days": "0", "lower": "0", "max_len": "32", "min_len": "6", "reset_1st_logon": "0", "same_to_old": "0", "special": "0", "upper": "0"})"},
  };
  for (const auto& c : cases) {
    HVJSONObject out;
    // Each case fills a fresh, empty object in place.
    HVVPNModule::ParsePasswordPolicy(out, c.text);
    EXPECT_EQ(Dump(out), c.expected) << c.text;
  }
}

// The core builds some requests again after connecting: the same request on the same context
// must give the same bytes and keep the same text.
TEST_F(ModuleBuilders, BuildsRepeatByteForByte) {
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"sac_get_portal", R"({"vpn_host": "gw.test", "client_version": "2"})"},
      {"sac_auth", R"({"username": "alice", "password": "pw", "ticket": ")" + kTicket +
                       R"(", "device_info": {"devid": "d"}})"},
      {"sac_auth_sub",
       R"({"username": "alice", "verify_code": "123456", "auth_sub_type": 9, "extra_x": 1, "plus_UserName": "z"})"},
      {"sac_get_userdata", R"({"hostbinds": "a;b;a", "vpn_host": "gw"})"},
      {"sac_bind_host", R"({"hostbinds": ["a"]})"},
      {"sac_password_set", R"({"password_old": "o", "password_new": "n"})"},
      {"sac_qrcode_check", R"({"token": "t", "username": "u"})"},
      {"sac_code_send", R"({"code_type": "sms", "code_target": "1"})"},
  };
  // Each case builds twice on one context through HVVPNMsgContext, naming the message by text. The
  // uploaded bytes, kept text and flags after the second build must equal those after the first.
  for (const auto& c : cases) {
    HVTestTapCtx t;
    t->msgtag = HVVPNMsgContext::GetMsgID(c.name, std::strlen(c.name));
    HVVPNMsgContext first(t.get());
    ASSERT_EQ(first.BuildRequest(c.json.c_str()), 0) << c.name;
    const std::string upload = t.Upload();
    // text may be null, and null compares as empty.
    const std::string kept = t->text != nullptr ? std::string(t->text, t->text_len) : "";
    const uint16_t flags = t->flags;
    HVVPNMsgContext second(t.get());
    ASSERT_EQ(second.BuildRequest(c.json.c_str()), 0) << c.name;
    EXPECT_EQ(t.Upload(), upload) << c.name;
    EXPECT_EQ(t->text != nullptr ? std::string(t->text, t->text_len) : "", kept) << c.name;
    EXPECT_EQ(t->flags, flags) << c.name;
  }
}

// A request whose body carries the online session's ticket goes only to the session's gateway,
// whatever gateway the request names; other requests go where they ask.
TEST_F(ModuleBuilders, SessionBearingRequestsGoToTheSessionGateway) {
  HVSession session;
  GoOnline(&session);
  struct Case {
    const char* name;
    std::string json;
    const char* host;
  } cases[] = {
      {"smail_session", R"({"vpn_host": "evil.test", "vpn_port": 1, "token": "1"})", "10.9.9.9"},
      {"sac_qrcode_get", R"({"vpn_host": "evil.test", "vpn_port": 1})", "10.9.9.9"},
      {"sac_qrcode_check", R"({"vpn_host": "evil.test", "vpn_port": 1})", "10.9.9.9"},
      {"sac_get_userdata",
       R"({"vpn_host": "evil.test", "vpn_port": 1, "ticket": ")" + kTicket + "\"}", "10.9.9.9"},
      {"sac_qrcode_get", R"({"vpn_host": "other.test", "vpn_port": 1, "ticket": "mine"})",
       "other.test"},
      {"sac_get_portal", R"({"vpn_host": "other.test", "vpn_port": 1})", "other.test"},
  };
  for (const auto& c : cases) {
    HVTestTapCtx t;
    t->msgtag = HVVPNMsgContext::GetMsgID(c.name, std::strlen(c.name));
    HVVPNMsgContext build(t.get());
    ASSERT_EQ(build.BuildRequest(c.json.c_str()), 0) << c.name;
    // The gateway is read from vpn_host on the built context.
    EXPECT_EQ(build.vpn_host, c.host) << c.name << " " << c.json;
  }
}

}  // namespace
