/*
 * Computes the single-factor panel's layout from a snapshot of the model's state, without touching
 * any widget. hvx_partial_layout switches on the factor to fill field visibility, editability,
 * placeholders and hints, hands factor 4 to CodeFactor, and then gives focus to the first shown
 * field. hvx_hint_layout turns measured text and link sizes into rectangles. Both are pure
 * functions, so the same input always yields the same layout.
 */
#include "app/ui/login/hvx_login_partial_layout.h"

#include "app/ui/login/hvx_login_text.h"
#include "client/broker/gateway/hv_portal_broker.h"
#include "client/kits/hv_string_kit.h"

namespace {

constexpr uint64_t kSubSMS = 9;
constexpr uint64_t kSubNoCarry = 13;
constexpr uint64_t kSubEmail = 14;
constexpr uint64_t kSubOrvToken = 16;
constexpr uint64_t kSubFixedUser = 25;

// Only sub_token 2 and 1 get their own hints; 0 and any other value fall through to the TOKEN0
// text.
QString OrvTokenPlaceholder(uint64_t sub_token) {
  if (sub_token == 2) return hvx_login_text_app("HINT_ORVKEY_TOKEN2", "请输入前缀+%@动态口令");
  if (sub_token == 1) return hvx_login_text_app("HINT_ORVKEY_TOKEN1", "请输入密码+%@动态口令");
  return hvx_login_text_app("HINT_ORVKEY_TOKEN0", "请输入%@动态口令");
}

// The branches are checked in order: a fixed user, then an SMS target (masked), then any other
// known target (read-only), then an addible target (editable). When none of these applies, every
// input is hidden and an error hint is shown at the user field.
void CodeFactor(const HVXPartialInput& in, HVXPartialLayout& out) {
  const HVAuthServerInfo& s = in.server;
  out.user.shown = true;
  out.user.placeholder = s.sub_type == kSubSMS ? hvx_login_text("TIP_CELL", "请输入手机号码")
                         : s.sub_type == kSubEmail
                             ? hvx_login_text("TIP_EMAIL", "请输入电子邮箱地址")
                             : QString();
  out.code = {true, true, hvx_login_text("TIP_VCODE", "请输入验证码")};
  out.sendShown = s.sub_type != kSubFixedUser;
  // An empty code_target counts as no target, so it falls through to the addible and error
  // branches.
  const bool has_target = s.code_target && !s.code_target->empty();
  if (s.sub_type == kSubFixedUser) {
    out.userText = QString::fromStdString(s.sub_uname.value_or(""));
    out.user.editable = false;
  } else if (has_target && s.sub_type == kSubSMS) {
    out.cellPhoneBak = *s.code_target;
    // The mask is asked for with 4 and 3; if it returns no value, the raw target is shown instead.
    out.userText = QString::fromStdString(
        HVStringKit::maskStringLeadingTrailing(*s.code_target, 4, 3).value_or(*s.code_target));
    out.user.editable = false;
  } else if (has_target) {
    out.user.editable = false;
  } else if (s.code_target_addible) {
    out.user.editable = true;
  } else {
    out.user.shown = false;
    out.pass.shown = false;
    out.code.shown = false;
    out.sendShown = false;
    out.hint = QString::fromStdString(HVPortalBroker::errorTextForCode(0x0CC00101));
    out.hintAtUserField = true;
  }
}

}  // namespace

HVXPartialLayout hvx_partial_layout(const HVXPartialInput& in) {
  HVXPartialLayout out;
  const HVAuthServerInfo& s = in.server;
  // certShown inside case 2 equals !autoLogin, so the hint and drop conditions below end up the
  // same.
  out.certShown = in.factor == 2 && !in.autoLogin;
  switch (in.factor) {
    case 1:
      // Example: carry 1 makes the user name read-only but leaves the password editable; carry 2
      // locks both fields.
      out.user = {true, s.sub_type != kSubNoCarry && s.carry == 0,
                  hvx_login_text("TIP_UNAME", "请输入用户名")};
      out.pass = {true, s.carry != 2,
                  s.sub_type == kSubOrvToken ? OrvTokenPlaceholder(s.sub_token)
                                             : hvx_login_text("TIP_PASSW", "请输入密码")};
      // The retrieve link shows only for sub-type 0.
      out.retrieveShown = !in.autoLogin && in.passwRetrievable && s.sub_type == 0;
      out.qrState = s.sub_qrcode == 1 ? 1 : 0;
      break;
    case 2:
      out.user = {true, false, hvx_login_text("TIP_CERT_DRAG", "请选取或拖入证书文件")};
      out.pass = {true, true, hvx_login_text("TIP_CERT_PASSW", "请输入证书密码")};
      if (in.hasDropBorder && !in.autoLogin) {
        out.hint =
            hvx_login_text("INFO_CERT_DRAG", "您可以直接将 .pfx .p12 .pem 类型的证书文件拖入框内");
      }
      if (in.hasDropBorder && out.certShown) {
        out.acceptDrops = true;
        out.borderWidth = 4.0;
      }
      break;
    case 4:
      CodeFactor(in, out);
      break;
    case 17:
      // The user name stays editable at the chain head, or whenever the model has no user name
      // yet.
      out.user = {true, in.atChainHead || in.username.empty(),
                  hvx_login_text("TIP_UNAME", "请输入用户名")};
      out.pass = {true, true,
                  s.sub_type == kSubOrvToken
                      ? hvx_login_text_app("HINT_ORVKEY_TOKEN0", "请输入%@动态口令")
                      : hvx_login_text("HINT_TOKEN", "请输入动态口令")};
      break;
    case 18:
      // No field is shown, so focus stays kNone.
      out.qrState = 2;
      out.hint = hvx_login_text_app("INFO_QRCODE_SCAN", "请使用%@扫码登录");
      break;
    default:
      break;
  }
  // Example: CodeFactor's error branch hides all three fields, so focus stays kNone.
  if (out.user.shown) {
    out.focus = HVXPartialLayout::kUser;
  } else if (out.pass.shown) {
    out.focus = HVXPartialLayout::kPass;
  } else if (out.code.shown) {
    out.focus = HVXPartialLayout::kCode;
  }
  return out;
}

HVXHintLayout hvx_hint_layout(const HVXHintInput& in) {
  HVXHintLayout out;
  int w = in.textWidth;
  int h = in.textHeight;
  // When in.y is below 1, the default y is 0 for factor 18 and 75 otherwise.
  int y = in.y >= 1 ? in.y : (in.factor == 18 ? 0 : 75);
  // Wide text wraps at 328. Example: w 656 and h 20 give h = 20 + 656*20/328 = 60, y = 75 − 60 =
  // 15 and w = 328.
  if (w > 328) {
    h += w * h / 328;
    y -= h;
    w = 328;
  }
  out.linkShown = in.factor == 17 || in.factor == 18 || (in.factor == 1 && in.subType == 16);
  out.appLink = in.factor == 17 || in.subType == 16;
  int combined = w;
  if (out.linkShown) {
    const int link_w = in.linkWidth + 4;
    // The app link sits at a fixed spot and is left out of the centring.
    if (out.appLink) {
      out.link = QRect(50, 128, link_w, in.textHeight);
    } else {
      // Label and link are centred together with a 10-wide gap. Example: w 200 and link 60 give
      // combined 270, so the label starts at 45 and ends at 245, and the link starts at 255.
      combined = w + 10 + in.linkWidth;
      out.link = QRect(180 + combined / 2 - in.linkWidth, y - 2, link_w, in.textHeight);
    }
  }
  out.label = QRect(180 - combined / 2, y, w, h);
  return out;
}
