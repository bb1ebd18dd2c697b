#pragma once
// The application's front to the in-process core: starts it once after launch, hands it the
// system facts, the OEM name, the OEM error-message table and the language, and wraps the core
// commands the login and session models send. Every command goes through HVLibHalvar; the
// commands run on the caller's thread, except the two that hop to the global pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/hv_json.h"

class HVUserData;

// The OEM word sent in the banner, in "sys_set_oem" and in "session_set_userdata".
inline constexpr const char* kHVXOEMName = "velmora";

// Receives the banner's "system console" line; syslog(3) unless a test installs its own.
using HVXConsoleSink = std::function<void(const std::string& line)>;

class HVXHalvar : public std::enable_shared_from_this<HVXHalvar> {
 public:
  // The process's instance: the first call makes it and queues its start-up step on the main
  // queue, and returns before the step has run. Any thread.
  static HVXHalvar& sharedHalvar();
  // Waits for the shared instance to be ready: at once when it is, else up to 20 times 0.05 s.
  static bool isReady(const std::optional<HVJSON>& ignored = std::nullopt);

  // Queues the start-up step (sharedHalvar does so once for its instance; tests run their own).
  void queueStartup();
  bool ready() const { return ready_.load(); }
  void setReady(bool ready) { ready_.store(ready); }

  // The core port as decimal text ("0" while there is none).
  static std::string getPort();
  // "log_set_<level>" with "{}".
  static void setLogLevel(const std::string& level);
  // "sys_log_perform" {"action": "flush"}; its reply ("_errcode", "filepath").
  static std::optional<HVJSON> flushLogging();
  // On the global pool: flushLogging, then, when it answered "_errcode" 0 and reveal is set,
  // shows the log file in the file manager.
  static void dumpVpnCoreLogAndShowFinder(bool reveal);
  // The reveal half of the above, on the calling thread; true when something was shown.
  static bool showLogFileForFlushReply(const std::optional<HVJSON>& reply);
  // "session_set_vpn" for a non-empty host and a positive port, else "session_get_vpn"; the reply.
  static std::optional<HVJSON> setVpnHostPortVpnSNIFixed(const std::optional<std::string>& host,
                                                         int64_t port,
                                                         const std::optional<std::string>& sni,
                                                         bool fixed);
  // The core's string encryption with the default password and algorithm: Base64 ciphertext
  // out, and back. "" for an empty input, and "" when the core gives no answer: the input is
  // never handed back as if it had been processed.
  static std::string aesEncrypt(const std::optional<std::string>& text);
  static std::string aesDecrypt(const std::optional<std::string>& base64);
  // The same, telling "no answer" (none) apart from an answer.
  static std::optional<std::string> aesCrypt(bool encrypt, const std::string& input);
  // "session_set_userdata" with onlineUserdataBody; the reply is ignored.
  static void setOnlineUserdata(const HVUserData& userdata);
  // The body setOnlineUserdata sends. It carries the ticket and the login JSON: never log it.
  static HVJSON onlineUserdataBody(const HVUserData& userdata);
  // On the global pool: the core takes the user offline.
  static void setOffline();
  // "session_get_whoami", with {"session_info": "1"} when asked; the reply.
  static std::optional<HVJSON> getPortalSessionInfo(bool session_info);
  // Any core command; none stands for an empty parameter object.
  static std::optional<HVJSON> coreInvokeMethodParams(const std::string& method,
                                                      const std::optional<HVJSON>& params);
  // Nothing on this system: always false.
  static bool deploySystemProxy(const std::string& mode);

  // The user's first preferred language as a tag ("en-GB"): the first entry of LANGUAGE, else
  // LC_ALL, LC_MESSAGES, LANG, without codeset and modifier; none for C, POSIX or nothing.
  static std::optional<std::string> preferredLanguage();
  // Whether the core should speak English: the preferred language is "en" or "en-...".
  static bool prefersEnglish(const std::optional<std::string>& language);

  static void setConsoleSink(HVXConsoleSink sink);
  // One line to the system console (the installed sink, else syslog).
  static void consoleLine(const std::string& line);

 private:
  void startupStep();
  void waitForPort(int polls_left);

  std::atomic<bool> ready_{false};
};
