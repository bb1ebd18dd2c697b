#pragma once
// The application side's one door into the in-process core. Each operation turns its arguments
// into the JSON parameters of one core command (values as texts: integers in decimal, flags
// "1"/"0") and runs it through the core's command entry on the calling thread, which may block
// while the core works; the few that must not block the main thread move themselves to the
// global pool when called there.
//
// Install() comes first in main (and in test mains): it silences the core's console output
// (every core line still reaches vpncore.log), registers the session callback that turns core
// notifications into "SSLVPN_NOTIFICATION_TOPIC", and makes HVLog write into the core log.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

class HVServiceInfo;
class HVUserInfo;

// The application notification that carries every core session notification, with the object
// {"topic": the core's topic, "content": its JSON parsed (an empty object when it does not
// parse)}.
inline constexpr const char* kHVSessionNotificationName = "SSLVPN_NOTIFICATION_TOPIC";

// Setting (HVSettings): the password of "vspace_crypt_buffer" when the caller gives none;
// records encrypted with the default must still decrypt.
inline constexpr const char* kHVSettingCryptBufferPassword = "crypt_buffer_password";
inline constexpr const char* kHVCryptBufferPasswordDefault = "QuandelRibox";

// The core's console hook while the application runs: prints nothing.
int HVLogDiscard(const char* line);
// HVLog's sink: hands the time-stamped line to the core log's buffer (dropped while the core's
// logging does not exist).
void HVLogWriter(const char* line, size_t length);

class HVLibHalvar {
 public:
  HVLibHalvar() = delete;

  // The load-time registrations, once per process (later calls do nothing).
  static void Install();
  // The session callback the core calls on its notifier thread: posts
  // kHVSessionNotificationName synchronously on that thread.
  static void HVSessionCallback(const char* topic, const char* json);

  // ---- operations the application uses ----

  // "sys_set_info": this machine's OS name and version, device id, bundle id, private folder
  // and log folder.
  static void setSystemInfo();
  // "sys_set_oem" with the dictionary unchanged.
  static void setOEMInfo(const HVJSON& info);
  static std::string loopbackIP() { return "127.0.0.1"; }
  // The core port; polls up to ten times 0.01 s, then 0 (no open hub).
  static int64_t getPort();
  // "vspace_crypt_buffer": encrypts the text (Base64 ciphertext out) or decrypts Base64
  // ciphertext (the text out). None without input, and none when the core gives no usable
  // reply, so that a text is never handed back unchanged as if it had been processed.
  static std::optional<std::string> encryptBufferPasswordAlgo(
      bool encrypt, const std::optional<std::string>& buffer,
      const std::optional<std::string>& password, const std::optional<std::string>& algo);
  // "session_set_userdata" with {"uid": "0"}.
  static void setLogout();
  // "tunnel_set_option": bit 0x10 two-way TLS, bit 0x20 the national cipher; its result.
  static int setTunnelFlagsForPort(uint64_t flags, int64_t port);
  // "session_set_userdata" with the whole login record: the user (an authentication result, or
  // a dictionary with "uid", "eid", "username", "ticket" and "auth_type"), the login JSON
  // (sent in Base64), the services' core items, the options ("tunnel_block_tlv",
  // "smx_encrypt_algorithm", "oem_name", "vpn_version", "inet_blocking" with its
  // "inet_blocking_blacks", "iphost", "policy") and the load balances. No user logs out.
  static void setLoginUserJsonProxyServiceListOptionsLoads(
      const std::shared_ptr<HVUserInfo>& user, const std::optional<std::string>& json,
      const std::vector<std::shared_ptr<HVServiceInfo>>& services,
      const std::optional<HVJSON>& options, const HVJSON& loads);
  static void setLoginUserJsonProxyServiceListOptionsLoads(
      const std::optional<HVJSON>& user, const std::optional<std::string>& json,
      const std::vector<std::shared_ptr<HVServiceInfo>>& services,
      const std::optional<HVJSON>& options, const HVJSON& loads);
  // Any command with its JSON text; the result is dropped.
  static void executeCmdParam(const std::string& cmd, const std::string& param);
  // Any command with a dictionary ("{}" when none); the whole reply parsed (none when it is
  // empty, longer than kMaxReply or not JSON).
  static std::optional<HVJSON> executeEnhancedCmdParam(const std::string& cmd,
                                                       const std::optional<HVJSON>& param);
  static constexpr size_t kMaxReply = 16u << 20;

  // ---- operations no other part calls ----

  // A loopback listener port that forwards to ip:port; 0 while the hub is not open.
  static int64_t openProxyMappingForIPPort(const std::string& ip, int64_t port);
  // "http://127.0.0.1:<core port>/_proxy/<hex of the headers' JSON with "url" set>".
  static std::string reverseProxyServiceURLHeaders(const std::string& url,
                                                   const std::optional<HVJSON>& headers);
  // "sys_get_error"; its result.
  static int getLastErrorCode();
  // "sys_set_ssl_timeout".
  static void setSSLConnectTimeoutSoTimeout(int64_t connect_timeout, int64_t io_timeout);
  // "session_set_vpn"; the completion (when given) gets the parsed reply. On the main thread
  // the command and the completion run on the global pool.
  static void setVPNHostnamePortSniFixedIPCompletion(
      const std::string& host, int64_t port, const std::optional<std::string>& sni, bool fixed_ip,
      std::function<void(const std::optional<HVJSON>&)> completion);
  // "ssl_fingerprint_put" (SHA-1) through the core's control bridge. On the main thread it goes
  // to the global pool and gives true at once; elsewhere true when the command succeeded.
  static bool putSSLFingerprintHostPort(const std::optional<std::string>& fingerprint,
                                        const std::optional<std::string>& host, int64_t port);
  // "ssl_fingerprint_put" with neither host nor fingerprint: the core keeps nothing.
  static void clearSSLFingerprint();
  // "ssl_fingerprint_check"; true when the result is 0.
  static bool checkSSLFingerprintHostPortServername(const std::optional<std::string>& fingerprint,
                                                    const std::optional<std::string>& host,
                                                    int64_t port,
                                                    const std::optional<std::string>& servername);
  // "session_set_auth_extra" with the dictionary; nothing without one.
  static void updateSessionExtras(const std::optional<HVJSON>& extras);
  // "session_set_bypass": "ip:port" entries bypass TCP to that port, bare addresses any
  // traffic. On the main thread the command runs on the global pool.
  static void setBypassAddresses(const std::vector<std::string>& addresses);
  // "ssl_certificate_set" with the certificate file's bytes; its result.
  static int setSSLCertificateDataPassword(const std::string& data,
                                           const std::optional<std::string>& password);
  // "session_login_renew", "session_get_whoami"; their results.
  static int sessionLoginRenew();
  static int getWhoami();
  // "session_set_tunnel"; true when the result is not 0.
  static bool setTunnelState(int64_t state);
};
