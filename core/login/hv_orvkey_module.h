#pragma once
// Codec of the identity application's gateway messages ("orvkey_*", "sectoken_login") and the
// command module of its local "token_" / "orvkey_" commands. One instance lives on the caller's
// stack for one BuildRequest, ParseResponse or Execute call and keeps nothing between calls.

#include <cstdint>
#include <string>

#include "core/engine/cmd/hv_cmd_executor.h"
#include "core/runtime/hv_json.h"

struct HV_TAP_CTX;

// Identity-application message tags.
enum : uint32_t {
  HV_MSG_ORVKEY_LOGIN = 0x11000002,
  HV_MSG_ORVKEY_GET_APPINFO = 0x11000003,
  HV_MSG_ORVKEY_AUTH_APP = 0x11000004,
  HV_MSG_ORVKEY_BACKUP_UPLOAD = 0x11000005,
  HV_MSG_ORVKEY_BACKUP_DOWNLOAD = 0x11000006,
  HV_MSG_ORVKEY_REFRESH_TOKEN = 0x11000007,
  HV_MSG_ORVKEY_LOGOUT = 0x11000008,
  HV_MSG_ORVKEY_GET_USERDATA = 0x11000009,
  HV_MSG_ORVKEY_RESET_PASSWORD = 0x1100000B,
  HV_MSG_ORVKEY_REQUEST_AUTH_CODE = 0x1100000D,
  HV_MSG_ORVKEY_UNIQ_REGIST = 0x11000010,
  HV_MSG_ORVKEY_PUSH_RESPOND = 0x11000011,
  HV_MSG_ORVKEY_UNBIND_DEVICE = 0x11000013,
};

// "Certificate error": a certificate file that the TLS context refused.
constexpr int32_t HV_ERR_ORVKEY_CERTIFICATE = 0x02000424;

// Backup blob: L (4 bytes), SHA-1 of the text (20), 8 zero bytes, then the AES-256-ECB blocks.
constexpr size_t HV_ORVKEY_BACKUP_HEADER = 32;
constexpr uint32_t HV_ORVKEY_BACKUP_MIN = 33;
constexpr uint32_t HV_ORVKEY_BACKUP_MAX = 409599;

class HVOrvKeyModule : public HVCmdExecutor {
 public:
  explicit HVOrvKeyModule(HV_TAP_CTX* ctx);
  ~HVOrvKeyModule() = default;
  HVOrvKeyModule(const HVOrvKeyModule&) = delete;
  HVOrvKeyModule& operator=(const HVOrvKeyModule&) = delete;

  // Local commands "token_generate_totp", "orvkey_encrypt_authinfo", "orvkey_encrypt_backup",
  // "orvkey_decrypt_backup"; any other name writes nothing and gives 0.
  int32_t Execute(HVCmdParser* cmd, const char* name, const HVJSON& params,
                  HVJSONObject& result) override;
  // The same without an interpreter.
  int32_t ExecuteNamed(const char* name, const HVJSON& params, HVJSONObject& result);

  // Request in the client's vocabulary -> gateway object; 0, or a code that stops the request.
  int32_t BuildRequest(uint32_t msgid, const HVJSON& request, HVJSONObject& out);
  // Reply body -> out["data"] in the client's vocabulary.
  void ParseResponse(uint32_t msgid, const HVJSON& body, HVJSONObject& out);

  // Copies every member of src (an object) whose key begins with "extra_".
  static void CopyExtraFields(const HVJSON& src, HVJSONObject& dst);

  // Seconds since the epoch as the module reads them (tests replace the clock).
  static uint64_t NowSeconds();
  static void SetClockForTesting(uint64_t (*now_mills)());

  int32_t GenerateTOTP(const HVJSON& params, HVJSONObject& result);
  int32_t EncryptAuthInfo(const HVJSON& params, HVJSONObject& result);
  int32_t EncryptBackup(const HVJSON& params, HVJSONObject& result);
  int32_t DecryptBackup(const HVJSON& params, HVJSONObject& result);

 private:
  int32_t OnReqLogin(const HVJSON& request, HVJSONObject& out);
  int32_t BuildCertLogin(const HVJSON& request, HVJSONObject& out);
  void OnReqAuthApp(const HVJSON& request, HVJSONObject& out);
  void OnReqRefreshToken(const HVJSON& request, HVJSONObject& out);
  void OnReqGetUserData(const HVJSON& request, HVJSONObject& out);
  void OnReqUniqRegist(const HVJSON& request, HVJSONObject& out);
  void OnReqPushRespond(const HVJSON& request, HVJSONObject& out);
  void OnReqResetPassword(const HVJSON& request, HVJSONObject& out);
  void OnReqUnbindDevice(const HVJSON& request, HVJSONObject& out);

  void OnRspLogin(const HVJSON& body, HVJSONObject& data);
  void OnRspGetAppInfo(const HVJSON& body, HVJSONObject& data);
  void OnRspAuthApp(const HVJSON& body, HVJSONObject& data);
  void OnRspUniqRegist(const HVJSON& body, HVJSONObject& data);

  // The current time in seconds as decimal text.
  std::string Timestamp();

  HV_TAP_CTX* ctx_;
  char scratch_[64];
};

// The interpreter's "orvkey_" rows: runs the local command name on a fresh module (registered
// with the engine by core/login/hv_vpn_msg_modules.cpp).
int32_t hv_cmd_identity_module(HVCmdParser* cmd, const char* name, const HVJSON& params,
                               HVJSONObject& result);
