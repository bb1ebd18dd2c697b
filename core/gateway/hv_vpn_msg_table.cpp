/*
 * Holds the message table, which maps each name to its tag and the step that handles it, and
 * answers lookups by tag. hv_vpn_msg_builder checks the tunnel handshake first, because it has no
 * row, and then scans the rows. hv_vpn_msg_capacity gives five identity-application tags a request
 * buffer of 0x40000 bytes instead of 0x4000. hv_vpn_reply_frame_size reads the reply header's
 * length word to tell a reader how many bytes make one whole frame, whether more bytes are needed,
 * or whether the frame must be rejected.
 */
#include "core/gateway/hv_vpn_msg_table.h"

namespace {

using B = HVMsgBuilder;

// Searched in this order: a name that is a prefix of several rows takes the first of them.
const HV_VPN_MSG_ROW kRows[] = {
    {"sac_get_portal", 0x02000202, B::kVpnModule},
    {"sac_auth", 0x02000203, B::kVpnModule},
    {"sac_auth_sub", 0x0200020E, B::kVpnModule},
    {"sac_get_userdata", 0x02000205, B::kVpnModule},
    {"sac_bind_host", 0x02000206, B::kVpnModule},
    {"sac_logout", 0x02000207, B::kVpnModule},
    {"sac_heartbeat", 0x0200020A, B::kVpnModule},
    {"sac_password_set", 0x0200020B, B::kVpnModule},
    {"sac_code_send", 0x0200020C, B::kVpnModule},
    {"sac_code_verify", 0x0200020D, B::kTlv},
    {"sac_app_list", 0x0200020F, B::kVpnModule},
    {"sac_app_comment", 0x02000210, B::kVpnModule},
    {"sac_cert_apply", 0x0013000F, B::kTlv},
    {"sac_cert_get_url", 0x00130011, B::kTlv},
    {"sac_cert_state", 0x00130020, B::kTlv},
    {"sac_qrcode_get", 0x02000214, B::kVpnModule},
    {"sac_qrcode_check", 0x02000215, B::kVpnModule},
    {"sac_qrcode_get2", 0x02000217, B::kVpnModule},
    {"sac_qrcode_check2", 0x02000218, B::kVpnModule},
    {"sac_websso_url", 0x02000219, B::kVpnModule},
    {"sac_account_unlook", 0x0200021A, B::kVpnModule},
    {"sac_single_login", 0x02000036, B::kVpnModule},
    {"smail_session", 0x02000216, B::kVpnModule},
    {"agent_login", 0x02000211, B::kVpnModule},
    {"sectoken_login", 0x02000213, B::kOrvKey},
    {"orvkey_login", 0x11000002, B::kOrvKey},
    {"orvkey_logout", 0x11000008, B::kOrvKey},
    {"orvkey_refresh_token", 0x11000007, B::kOrvKey},
    {"orvkey_get_userdata", 0x11000009, B::kOrvKey},
    {"orvkey_get_appinfo", 0x11000003, B::kOrvKey},
    {"orvkey_auth_app", 0x11000004, B::kOrvKey},
    {"orvkey_backup_upload", 0x11000005, B::kOrvKey},
    {"orvkey_backup_download", 0x11000006, B::kOrvKey},
    {"orvkey_reset_password", 0x1100000B, B::kOrvKey},
    {"orvkey_request_auth_code", 0x1100000D, B::kOrvKey},
    {"orvkey_uniq_regist", 0x11000010, B::kOrvKey},
    {"orvkey_push_respond", 0x11000011, B::kOrvKey},
    {"orvkey_unbind_device", 0x11000013, B::kOrvKey},
    {"hv_ssl_fingerprint_check", 0x0FFF0010, B::kFingerprint},
    {"hv_ssl_smx_check_pin", 0x0FFF0011, B::kFailsAtBuild},
    {"hv_vpn_session_renew", 0x0FFF0020, B::kRenew},
    {"hv_vpn_check", 0x0FFF0021, B::kUnsupported},
    {"proxy_transparent_msg", 0x0FFF00FF, B::kFailsAtBuild},
};

}  // namespace

const HV_VPN_MSG_ROW* hv_vpn_msg_rows(size_t* count) {
  // A null count is allowed, and only the table pointer is returned then.
  if (count != nullptr) *count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

HVMsgBuilder hv_vpn_msg_builder(uint32_t tag) {
  // The tunnel tag is tested before the loop because no row holds it.
  if (tag == HV_MSG_NC_TUNNEL) return B::kTlv;
  for (const auto& row : kRows) {
    // Every tag in kRows is distinct, so the first match is the only one.
    if (row.tag == tag) return row.builder;
  }
  return B::kUnsupported;
}

size_t hv_vpn_msg_capacity(uint32_t tag) {
  switch (tag) {
    case 0x11000002:
    case 0x11000005:
    case 0x11000007:
    case 0x11000009:
    case 0x11000010:
      return HV_MSG_CAPACITY_LARGE;
    default:
      return HV_MSG_CAPACITY;
  }
}

int64_t hv_vpn_reply_frame_size(const uint8_t* data, size_t len) {
  // 0 means "wait for more": fewer than the 8 header bytes have arrived.
  if (data == nullptr || len < HV_MSG_HEADER_LEN) return 0;
  uint32_t mlen = hv_be32_get(data + 4);
  // An mlen smaller than the result word, or larger than 0x800000, rejects the frame with -1.
  if (mlen < HV_MSG_REPLY_MLEN_MIN || mlen > HV_MSG_REPLY_MLEN_MAX) return -1;
  // mlen counts the bytes after the length word, so mlen 20 gives a 28-byte frame.
  return int64_t{mlen} + int64_t{HV_MSG_HEADER_LEN};
}
