/*
 * Starts the in-process core once per process and wraps the core commands used by the login and
 * session models. sharedHalvar creates the instance and queues a start-up step on the main queue.
 * That step logs a banner, resumes the core and hands it the system, OEM and language facts, then
 * polls on the main queue for the core's port until it appears or the polls run out; either way
 * the instance is marked ready. isReady lets other threads wait briefly for that flag. The console
 * sink is shared process state guarded by a mutex.
 */
#include "app/control/session/hvx_halvar.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/control/hvx_ui_port.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_misc_kit.h"
#include "platform/dbus/hv_dbus.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// Delay between the hop onto the main queue and the start-up step itself.
constexpr auto kStartDelay = std::chrono::milliseconds(50);
// Ten polls 20 ms apart: the instance becomes ready no later than roughly 200 ms after setOEMInfo,
// whether or not a port appeared.
constexpr auto kPortPollInterval = std::chrono::milliseconds(20);
constexpr int kPortPolls = 10;

std::mutex g_sink_mu;
HVXConsoleSink g_console_sink;

// Published by sharedHalvar so that isReady can check readiness without creating the instance;
// until then isReady only ever returns false.
std::atomic<HVXHalvar*> g_shared{nullptr};

void ConsoleLine(const std::string& line) {
  HVXConsoleSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    // The sink is copied under the lock and called outside it, so a sink that calls setConsoleSink
    // does not block on the mutex.
    sink = g_console_sink;
  }
  if (sink) {
    sink(line);
  } else {
    syslog(LOG_INFO, "%s", line.c_str());
  }
}

// "en_GB.UTF-8@euro" -> "en-GB"; none for C, POSIX or an empty value.
std::optional<std::string> LanguageTag(std::string value) {
  // Cut at the first '.' or '@', then '_' becomes '-': "de_DE@euro" gives "de-DE", and "C.UTF-8"
  // gives "C", which yields none.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::replace(value.begin(), value.end(), '_', '-');
  return value;
}

}  // namespace

HVXHalvar& HVXHalvar::sharedHalvar() {
  static std::once_flag once;
  // The owning shared_ptr is created before queueStartup, because shared_from_this needs an owner;
  // it is leaked, so the instance outlives static destruction.
  static std::shared_ptr<HVXHalvar>* instance = nullptr;  // never destroyed
  std::call_once(once, [] {
    instance = new std::shared_ptr<HVXHalvar>(std::make_shared<HVXHalvar>());
    // Published before the start-up step is queued, so isReady can see the instance at once.
    g_shared.store(instance->get());
    (*instance)->queueStartup();
  });
  return **instance;
}

// At most 21 checks with 20 sleeps of 50 ms, about one second in all, before returning false.
bool HVXHalvar::isReady(const std::optional<HVJSON>&) {
  auto ready = [] {
    HVXHalvar* shared = g_shared.load();
    return shared != nullptr && shared->ready();
  };
  if (ready()) return true;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ready()) return true;
  }
  return false;
}

void HVXHalvar::queueStartup() {
  // The core starts a moment after launching ends; the main thread is not held meanwhile.
  std::shared_ptr<HVXHalvar> self = shared_from_this();
  HVDispatch::main()->post(
      [self] { HVDispatch::main()->postAfter(kStartDelay, [self] { self->startupStep(); }); });
}

void HVXHalvar::startupStep() {
  const std::string facts = std::string(kHVXOEMName) + " version " + HV_BUNDLE_VERSION +
                            " (build " + HV_BUNDLE_BUILD + ", " + HVMiscKit::getBuildTime() + ")";
  ConsoleLine("[info ][vpncli]Starting Linux Ostrelle-" + facts);
  HVLog(2, "[info ][vpncli][vpncli]Starting Linux Ostrelle-%s", facts.c_str());
  // A non-zero port means the core is already running, so the resume and fact hand-over are
  // skipped; the banner is still logged.
  if (HVLibHalvar::getPort() != 0) {
    setReady(true);
    return;
  }
  HVLibHalvar::executeCmdParam("core_resume", "");
  HVLibHalvar::setSystemInfo();
  HVJSONObject oem;
  oem["name"] = kHVXOEMName;
  oem["messages"] = HVXUIPort::shared()->errorMessages();
  // The "language" key is only set for English; for any other language it is left out.
  if (prefersEnglish(preferredLanguage())) oem["language"] = "en";
  HVLibHalvar::setOEMInfo(HVJSON(std::move(oem)));
  waitForPort(kPortPolls);
}

void HVXHalvar::waitForPort(int polls_left) {
  // Each poll queues the next one with one fewer left, so the main thread is never blocked; at
  // zero the instance is made ready.
  if (polls_left == 0) {
    // Ready all the same: later commands fail in the core and their callers see the codes.
    setReady(true);
    return;
  }
  std::shared_ptr<HVXHalvar> self = shared_from_this();
  HVDispatch::main()->postAfter(kPortPollInterval, [self, polls_left] {
    if (HVLibHalvar::getPort() != 0) {
      self->setReady(true);
    } else {
      self->waitForPort(polls_left - 1);
    }
  });
}

std::optional<std::string> HVXHalvar::preferredLanguage() {
  if (const char* list = getenv("LANGUAGE"); list != nullptr && *list != '\0') {
    // Only the first colon-separated entry counts: "fr_FR:en" gives "fr-FR". A first entry of "C"
    // returns none without trying LC_ALL.
    const std::string first = std::string(list).substr(0, std::string(list).find(':'));
    // An empty first entry, as in ":en", falls through to the LC_ALL, LC_MESSAGES and LANG
    // lookups.
    if (!first.empty()) return LanguageTag(first);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    // The first of these that is set and non-empty decides, even when it maps to none.
    if (value != nullptr && *value != '\0') return LanguageTag(value);
  }
  return std::nullopt;
}

bool HVXHalvar::prefersEnglish(const std::optional<std::string>& language) {
  if (!language) return false;
  std::string lower = *language;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matching ignores case: "EN-us" and "en" give true, while "eng" gives false.
  return lower == "en" || lower.rfind("en-", 0) == 0;
}

void HVXHalvar::consoleLine(const std::string& line) {
  ConsoleLine(line);
}

void HVXHalvar::setConsoleSink(HVXConsoleSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_console_sink = std::move(sink);
}

std::string HVXHalvar::getPort() {
  return std::to_string(HVLibHalvar::getPort());
}

void HVXHalvar::setLogLevel(const std::string& level) {
  HVLibHalvar::executeCmdParam("log_set_" + level, "{}");
}

std::optional<HVJSON> HVXHalvar::flushLogging() {
  return HVLibHalvar::executeEnhancedCmdParam("sys_log_perform",
                                              HVJSON(HVJSONObject{{"action", "flush"}}));
}

// The flush and the reveal run on the global pool; with reveal unset, the reply is discarded.
void HVXHalvar::dumpVpnCoreLogAndShowFinder(bool reveal) {
  HVDispatch::async([reveal] {
    const std::optional<HVJSON> reply = flushLogging();
    if (reveal) showLogFileForFlushReply(reply);
  });
}

bool HVXHalvar::showLogFileForFlushReply(const std::optional<HVJSON>& reply) {
  if (!reply || HVDictionaryKit::dictionaryIntegerForKey(*reply, "_errcode") != 0) return false;
  std::string path = hv_json_get_str(*reply, "filepath");
  if (path.empty()) {
    const std::string folder = HVMiscKit::logFolder();
    if (folder.empty()) return false;
    // The fallback appends "vpncore.log" directly to the folder text returned by
    // HVMiscKit::logFolder.
    path = folder + "vpncore.log";
  }
  std::string error;
  if (HVSessionBus::showItems({hv_file_uri(path)}, "", &error)) return true;
  // No file manager on the bus: open the folder instead.
  HVLog(2, "[info ][vpncli]Show log file over the session bus failed: %s", error.c_str());
  // The folder is the path up to and including its last '/'; for a path without '/', rfind gives
  // npos, plus one is 0, so the folder is empty and "/" is opened instead.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  return HVMiscKit::launchAndWaitPathArgs("/usr/bin/xdg-open",
                                          std::vector<std::string>{folder.empty() ? "/" : folder});
}

std::optional<HVJSON> HVXHalvar::setVpnHostPortVpnSNIFixed(const std::optional<std::string>& host,
                                                           int64_t port,
                                                           const std::optional<std::string>& sni,
                                                           bool fixed) {
  // A missing or empty host, or a port of zero or below, turns the call into a read of the current
  // settings.
  if (!host || host->empty() || port <= 0) {
    return HVLibHalvar::executeEnhancedCmdParam("session_get_vpn", HVJSON(HVJSONObject()));
  }
  HVJSONObject params;
  params["vpn_host"] = *host;
  // Without an SNI the host is sent as the SNI; the port goes as decimal text, e.g. 443 as "443".
  params["vpn_sni"] = sni.value_or(*host);
  params["vpn_port"] = std::to_string(port);
  params["vpn_ip_fixed"] = fixed ? "1" : "0";
  return HVLibHalvar::executeEnhancedCmdParam("session_set_vpn", HVJSON(std::move(params)));
}

std::optional<std::string> HVXHalvar::aesCrypt(bool encrypt, const std::string& input) {
  // An empty input returns "" without calling the core, so it is never reported as "no answer".
  if (input.empty()) return std::string();
  return HVLibHalvar::encryptBufferPasswordAlgo(encrypt, input, std::nullopt, std::nullopt);
}

std::string HVXHalvar::aesEncrypt(const std::optional<std::string>& text) {
  // A missing text is processed as empty and gives "", and no answer from the core also gives "".
  return aesCrypt(true, text.value_or("")).value_or("");
}

std::string HVXHalvar::aesDecrypt(const std::optional<std::string>& base64) {
  return aesCrypt(false, base64.value_or("")).value_or("");
}

void HVXHalvar::setOffline() {
  HVDispatch::async([] { HVLibHalvar::setLogout(); });
}

std::optional<HVJSON> HVXHalvar::getPortalSessionInfo(bool session_info) {
  HVJSONObject params;
  // Without session_info the command gets an empty object.
  if (session_info) params["session_info"] = "1";
  return HVLibHalvar::executeEnhancedCmdParam("session_get_whoami", HVJSON(std::move(params)));
}

std::optional<HVJSON> HVXHalvar::coreInvokeMethodParams(const std::string& method,
                                                        const std::optional<HVJSON>& params) {
  return HVLibHalvar::executeEnhancedCmdParam(method, params.value_or(HVJSON(HVJSONObject())));
}

// The mode argument is not read.
bool HVXHalvar::deploySystemProxy(const std::string&) {
  return false;
}
