// The login panels' layouts as pure functions of the model's state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/login/hvx_login_connect_vc.h"
#include "app/ui/login/hvx_login_main_vc.h"
#include "app/ui/login/hvx_login_partial_layout.h"

namespace {

using L = HVXPartialLayout;

// A case names the panel's input (factor, the server's sub type, token, carry and QR flags, the
// model's state) and only what the panel shows differently from a plain editable pair of fields.
struct FieldCase {
  // The row's label, printed by SCOPED_TRACE when one of its checks fails.
  const char* name;
  uint64_t factor;
  uint64_t sub_type = 0;
  uint64_t sub_token = 0;
  uint64_t carry = 0;
  uint64_t sub_qrcode = 0;
  bool auto_login = false;
  bool at_head = true;
  // The model's known user name for the input; only the token rows set it.
  const char* username = "";
  // expectations
  const char* user_placeholder = "";
  const char* pass_placeholder = "";
  bool user_shown = true;
  bool user_edit = true;
  bool pass_shown = true;
  bool pass_edit = true;
  bool code_shown = false;
  bool send_shown = false;
  bool cert_shown = false;
  // The QR state expected from the layout: 0 by default, while the rows below also use 1 and 2.
  int qr_state = 0;
  const char* hint = "";
  // The field the layout focuses, the user field unless a row says otherwise.
  L::Focus focus = L::kUser;
};

// Placeholders that several rows expect, kept here so each row stays to a line or two.
constexpr const char* kUser = "请输入用户名";
constexpr const char* kPass = "请输入密码";
constexpr const char* kCert = "请选取或拖入证书文件";
constexpr const char* kCertPass = "请输入证书密码";

// Each row fills an HVXPartialInput from its first fields and compares hvx_partial_layout's result
// with the rest. A row sets only what differs from the struct defaults.
TEST(PartialLayout, FieldsByFactorSubTypeCarryAndAutoLogin) {
  // One case a line or two: the table reads better than one designator a line.
  // clang-format off
  const std::vector<FieldCase> cases = {
      {.name = "password", .factor = 1, .user_placeholder = kUser, .pass_placeholder = kPass},
      {.name = "password, sub type 13", .factor = 1, .sub_type = 13, .user_placeholder = kUser,
       .pass_placeholder = kPass, .user_edit = false},
      {.name = "password, carry 2", .factor = 1, .carry = 2, .user_placeholder = kUser,
       .pass_placeholder = kPass, .user_edit = false, .pass_edit = false},
      {.name = "password, carry 1", .factor = 1, .carry = 1, .sub_qrcode = 1,
       .user_placeholder = kUser, .pass_placeholder = kPass, .user_edit = false, .qr_state = 1},
      {.name = "app token 0", .factor = 1, .sub_type = 16, .user_placeholder = kUser,
       .pass_placeholder = "请输入MarevoID动态口令"},
      {.name = "app token 1", .factor = 1, .sub_type = 16, .sub_token = 1,
       .user_placeholder = kUser, .pass_placeholder = "请输入密码+MarevoID动态口令"},
      {.name = "app token 2", .factor = 1, .sub_type = 16, .sub_token = 2,
       .user_placeholder = kUser, .pass_placeholder = "请输入前缀+MarevoID动态口令"},
      {.name = "certificate", .factor = 2, .user_placeholder = kCert,
       .pass_placeholder = kCertPass, .user_edit = false, .cert_shown = true,
       .hint = "您可以直接将 .pfx .p12 .pem 类型的证书文件拖入框内"},
      {.name = "certificate, auto login", .factor = 2, .auto_login = true,
       .user_placeholder = kCert, .pass_placeholder = kCertPass, .user_edit = false},
      {.name = "token at head", .factor = 17, .username = "bob", .user_placeholder = kUser,
       .pass_placeholder = "请输入动态口令"},
      {.name = "token later, named", .factor = 17, .at_head = false, .username = "bob",
       .user_placeholder = kUser, .pass_placeholder = "请输入动态口令", .user_edit = false},
      {.name = "token later, no name", .factor = 17, .sub_type = 16, .at_head = false,
       .user_placeholder = kUser, .pass_placeholder = "请输入MarevoID动态口令"},
      {.name = "qr", .factor = 18, .sub_qrcode = 1, .user_shown = false, .pass_shown = false,
       .qr_state = 2, .hint = "请使用MarevoID扫码登录", .focus = L::kNone},
      {.name = "other", .factor = 7, .user_shown = false, .pass_shown = false,
       .focus = L::kNone},
  };
  // clang-format on
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    HVXPartialInput in;
    in.factor = c.factor;
    in.server.sub_type = c.sub_type;
    in.server.sub_token = c.sub_token;
    in.server.carry = c.carry;
    in.server.sub_qrcode = c.sub_qrcode;
    in.autoLogin = c.auto_login;
    in.atChainHead = c.at_head;
    in.username = c.username;
    const L out = hvx_partial_layout(in);
    EXPECT_EQ(out.user.shown, c.user_shown);
    // Editability is compared only for a shown field, so rows with hidden fields leave it at its
    // default.
    if (c.user_shown) EXPECT_EQ(out.user.editable, c.user_edit);
    EXPECT_EQ(out.pass.shown, c.pass_shown);
    if (c.pass_shown) EXPECT_EQ(out.pass.editable, c.pass_edit);
    EXPECT_EQ(out.code.shown, c.code_shown);
    EXPECT_EQ(out.sendShown, c.send_shown);
    EXPECT_EQ(out.certShown, c.cert_shown);
    // Drops and the 4.0 border follow the certificate chooser exactly. The auto-login certificate
    // row shows neither, and no hint either.
    EXPECT_EQ(out.acceptDrops, c.cert_shown);
    EXPECT_EQ(out.borderWidth, c.cert_shown ? 4.0 : 0.0);
    EXPECT_EQ(out.user.placeholder, QString::fromUtf8(c.user_placeholder));
    EXPECT_EQ(out.pass.placeholder, QString::fromUtf8(c.pass_placeholder));
    EXPECT_EQ(out.qrState, c.qr_state);
    EXPECT_EQ(out.hint, QString::fromUtf8(c.hint));
    EXPECT_EQ(out.focus, c.focus);
  }
}

// The link shows only for factor 1 with sub type 0, manual login and a retrievable password. Each
// later row changes one of these and expects it hidden.
TEST(PartialLayout, RetrievalLinkOnlyForManualPasswordLoginsOfPlainServers) {
  struct Case {
    uint64_t factor, sub_type;
    bool auto_login, retrievable, shown;
  } cases[] = {{1, 0, false, true, true},
               {1, 0, true, true, false},
               {1, 0, false, false, false},
               {1, 16, false, true, false},
               {17, 0, false, true, false}};
  for (const Case& c : cases) {
    HVXPartialInput in;
    in.factor = c.factor;
    in.server.sub_type = c.sub_type;
    in.autoLogin = c.auto_login;
    in.passwRetrievable = c.retrievable;
    EXPECT_EQ(hvx_partial_layout(in).retrieveShown, c.shown) << c.factor << "/" << c.sub_type;
  }
}

// Rows run on factor 4 with varying targets. The 11-digit target is shown as its first four and
// last three digits with four stars between, and the full number is kept in cellPhoneBak. The
// 7-character one is shown as it is. An addible target leaves the field editable. A sub_uname
// fixes the user field and hides the send button.
TEST(PartialLayout, CodeFactorTargets) {
  struct Case {
    const char* name;
    uint64_t sub_type;
    std::optional<std::string> target;
    bool addible;
    std::optional<std::string> sub_uname;
    bool user_shown, user_edit, send_shown;
    std::optional<QString> user_text;
    std::optional<std::string> backup;
    const char* placeholder;
  } cases[] = {
      // clang-format off
      {"sms, 11 digits", 9, "13812345678", false, {}, true, false, true,
       QStringLiteral("1381****678"), "13812345678", "请输入手机号码"},
      {"sms, 7 characters", 9, "1234567", false, {}, true, false, true,
       QStringLiteral("1234567"), "1234567", "请输入手机号码"},
      {"e-mail target", 14, "a@b.example", false, {}, true, false, true, {}, {},
       "请输入电子邮箱地址"},
      {"addible, empty", 9, "", true, {}, true, true, true, {}, {}, "请输入手机号码"},
      {"addible, none", 14, {}, true, {}, true, true, true, {}, {}, "请输入电子邮箱地址"},
      {"fixed user", 25, "x", false, "carol", true, false, false, QStringLiteral("carol"), {}, ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVXPartialInput in;
    in.factor = 4;
    in.server.sub_type = c.sub_type;
    in.server.code_target = c.target;
    in.server.code_target_addible = c.addible;
    in.server.sub_uname = c.sub_uname;
    const L out = hvx_partial_layout(in);
    EXPECT_EQ(out.user.shown, c.user_shown);
    EXPECT_EQ(out.user.editable, c.user_edit);
    EXPECT_EQ(out.user.placeholder, QString::fromUtf8(c.placeholder));
    EXPECT_TRUE(out.code.shown);
    EXPECT_EQ(out.code.placeholder, QStringLiteral("请输入验证码"));
    EXPECT_FALSE(out.pass.shown);
    EXPECT_EQ(out.sendShown, c.send_shown);
    EXPECT_EQ(out.userText, c.user_text);
    EXPECT_EQ(out.cellPhoneBak, c.backup);
    EXPECT_EQ(out.focus, L::kUser);
  }
  // No target and none may be entered: no field, the error text in the user field's place.
  HVXPartialInput in;
  in.factor = 4;
  in.server.sub_type = 9;
  in.server.code_target_addible = false;
  const L out = hvx_partial_layout(in);
  EXPECT_FALSE(out.user.shown || out.pass.shown || out.code.shown || out.sendShown);
  EXPECT_FALSE(out.hint.isEmpty());
  EXPECT_TRUE(out.hintAtUserField);
  EXPECT_EQ(out.focus, L::kNone);
}

// The expected rects centre the label in a 360-wide line: (360 − 100) / 2 = 130, at y 75 unless y
// is given. For QR, label, gap and link, 100 + 10 + 30 = 140, are centred together at 110, which
// puts the link at 220. Token and app-password rows keep the label centred and expect the link
// apart at (50, 128).
TEST(HintLayout, CentredWrappedAndWithTheDownloadLink) {
  struct Case {
    const char* name;
    uint64_t factor, sub_type;
    int w, h, y, link_w;
    QRect label;
    bool link_shown, app_link;
    QRect link;
  } cases[] = {
      {"plain, default y", 1, 0, 100, 16, 0, 30, QRect(130, 75, 100, 16), false, false, {}},
      {"given y", 2, 0, 100, 16, 140, 30, QRect(130, 140, 100, 16), false, false, {}},
      {"qr: DOWNLOAD follows", 18, 0, 100, 16, 0, 30, QRect(110, 0, 100, 16), true, false,
       QRect(180 + 70 - 30, -2, 34, 16)},
      {"token: app link apart", 17, 0, 100, 16, 0, 60, QRect(130, 75, 100, 16), true, true,
       QRect(50, 128, 64, 16)},
      {"app password", 1, 16, 0, 16, 0, 60, QRect(180, 75, 0, 16), true, true,
       QRect(50, 128, 64, 16)},
      // 656 wide: 16 + 656 * 16 / 328 = 48 high, moved down by 48, 328 wide.
      {"wraps downwards", 2, 0, 656, 16, 0, 30, QRect(16, 75 - 48, 328, 48), false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields in the order factor, sub type, width, height, y and link width.
    HVXHintInput in{c.factor, c.sub_type, c.w, c.h, c.y, c.link_w};
    const HVXHintLayout out = hvx_hint_layout(in);
    EXPECT_EQ(out.label, c.label);
    EXPECT_EQ(out.linkShown, c.link_shown);
    if (c.link_shown) {
      EXPECT_EQ(out.appLink, c.app_link);
      EXPECT_EQ(out.link, c.link);
    }
  }
}

// Each row reads stage, factor, server, can_back, chain head and combined, then the expected QR
// button, its password direction, and whether back shows and is titled. Stage 0 or a server
// without a QR flag hides the QR button. At factor 18 it points back to the password, unless the
// server's sub type is 18. Back needs can_back, and is untitled away from the chain head at factor
// 17.
TEST(BottomButtons, QRSwitchAndBack) {
  auto server = [](uint64_t sub_type, uint64_t qr) {
    HVAuthServerInfo s;
    s.sub_type = sub_type;
    s.sub_qrcode = qr;
    return s;
  };
  struct Case {
    int64_t stage;
    uint64_t factor;
    HVAuthServerInfo s;
    bool can_back, head, combined;
    bool qr, to_pass, back, titled;
  } cases[] = {
      {1, 1, server(0, 1), true, true, false, true, false, true, true},
      {1, 18, server(0, 1), true, true, false, true, true, true, true},
      {1, 18, server(18, 1), true, true, false, false, true, true, true},
      {1, 17, server(0, 1), true, false, false, false, false, true, false},
      {1, 4, server(0, 1), true, false, true, false, false, true, true},
      {1, 1, server(0, 0), false, true, false, false, false, false, true},
      {0, 1, server(0, 1), false, true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    const HVXBottomButtons b =
        hvx_bottom_buttons(c.stage, c.factor, c.s, c.can_back, c.head, c.combined);
    SCOPED_TRACE(testing::Message() << c.stage << "/" << c.factor << "/" << c.s.sub_type);
    EXPECT_EQ(b.qrShown, c.qr);
    if (b.qrShown) EXPECT_EQ(b.qrToPassword, c.to_pass);
    EXPECT_EQ(b.backShown, c.back);
    if (b.backShown) EXPECT_EQ(b.backTitled, c.titled);
  }
}

TEST(ConnectValues, PortTextShownPortAndHistoryTitles) {
  // Parsing takes the leading digits after optional spaces or a plus sign: "8443abc" gives 8443
  // and "abc" gives 0. Out-of-range values such as -1 and 65536 pass through unchanged, and too
  // many digits saturate at INT64_MAX.
  const std::vector<std::pair<QString, int64_t>> ports = {{"443", 443},
                                                          {"0", 0},
                                                          {"-1", -1},
                                                          {"65536", 65536},
                                                          {"8443abc", 8443},
                                                          {"abc", 0},
                                                          {"", 0},
                                                          {" 1", 1},
                                                          {"65535", 65535},
                                                          {"+22", 22},
                                                          {"99999999999999999999", INT64_MAX}};
  for (const auto& [text, value] : ports)
    EXPECT_EQ(hvx_port_value(text), value) << text.toStdString();
  for (auto [saved, shown] : std::vector<std::pair<int64_t, int64_t>>{{0, 1},
                                                                      {-5, 1},
                                                                      {1, 1},
                                                                      {2, 2},
                                                                      {443, 443},
                                                                      {65534, 65534},
                                                                      {65535, 65535},
                                                                      {70000, 65535}}) {
    // Saved ports are clamped into 1 to 65535, so 0 and -5 show as 1 and 70000 as 65535.
    EXPECT_EQ(hvx_port_shown(saved), shown) << saved;
  }
  // A non-empty title goes first in brackets, and a host containing colons is bracketed too. A
  // missing port gives 443, and a missing host leaves only ":port".
  EXPECT_EQ(
      hvx_history_title(HVJSON{{"vpn_host", "fe80::1"}, {"vpn_port", "8443"}, {"vpn_title", "HQ"}}),
      QStringLiteral("[HQ] [fe80::1]:8443"));
  EXPECT_EQ(hvx_history_title(HVJSON{{"vpn_host", "gw.example"}}),
            QStringLiteral("gw.example:443"));
  EXPECT_EQ(hvx_history_title(HVJSON{{"vpn_port", "10443"}, {"vpn_title", ""}}),
            QStringLiteral(":10443"));
}

}  // namespace
