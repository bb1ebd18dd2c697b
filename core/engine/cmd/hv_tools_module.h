#pragma once
// The diagnostics module: the command interpreter hands it every "tools_" command. It measures a
// connection through the core's own proxy, asks public IP-information services for the
// machine's public address, and tells a local proxy server the core port. It keeps no state;
// the interpreter builds one for each command.
//
// Threads: the probes block their caller and connect through the core port, so they must not
// run on the core thread (the interpreter refuses them there). The IP-information search runs
// on a worker that the caller waits for; the proxy-server update runs on a worker of its own
// that nobody waits for.

#include <cstdint>
#include <functional>
#include <string>

#include "core/engine/cmd/hv_cmd_executor.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_thread.h"

// The setting that names the IP-information hosts ("host" or "host:port"), five positions in
// the services' fixed order; an empty position (or no setting) skips that service.
inline constexpr const char* kHVSettingToolsIPInfoHosts = "tools_ipinfo_hosts";
// The local proxy server's fixed ports, tried in this order.
inline constexpr uint16_t kHVToolsProxyServerFirstPort = 36440;
inline constexpr uint16_t kHVToolsProxyServerLastPort = 36443;

class HVToolsModule : public HVCmdExecutor {
 public:
  using Completion = std::function<void(void* context, int code)>;

  int32_t Execute(HVCmdParser* cmd, const char* name, const HVJSON& params,
                  HVJSONObject& result) override;

  // Connects to the "url" parameter through the core's HTTP proxy and, for an http(s) URL,
  // sends one request; "url" and "delay" (elapsed ms + 1, or "0" when it did not connect) go
  // into result. 0 when connected, -1 when not. The completion (may be empty) gets 0.
  int ProbeConnect(const HVJSON& params, HVJSONObject& result, const Completion& completion);
  // Runs DoQueryIPInfo on a worker and waits for it: 0 when an address was found, else 1.
  int QueryIPInfo(HVJSONObject& result);
  // Starts the proxy-server update on its own thread and returns at once.
  void SyncPortToProxyServer(const HVJSON& params);

  // The services in order until one yields an address; its values go into result. 0 when one
  // did, 1 when none did (result unchanged).
  int DoQueryIPInfo(const HVJSON& params, HVJSONObject& result);
  // Finds the local proxy server on its ports and tells it the core port: 0 when it took it.
  int DoSyncPort(const HVJSON& params);
  // Asks the core port's name lookup for host:port and forgets the answer.
  void ResolveViaCore(const char* host, const char* port);
};

// Runs a work function with its parameters on its own thread and hands the code to the
// completion. Owned: its creator waits for the completion and then deletes it.
class HVModToolsASyncRequestWorker : public HVThread {
 public:
  using Work = std::function<int(const HVJSON& params, HVJSONObject& result)>;

  HVModToolsASyncRequestWorker(HVJSON params, HVJSONObject* result, Work work,
                               HVToolsModule::Completion completion);
  ~HVModToolsASyncRequestWorker() override;
  void Run() override;

 private:
  HVJSON params_;
  HVJSONObject* result_;
  Work work_;
  HVToolsModule::Completion completion_;
};

// Runs the proxy-server update once and deletes itself.
class HVToolsSyncPortWorker : public HVThread {
 public:
  using Work = std::function<int(const HVJSON& params)>;

  HVToolsSyncPortWorker(HVJSON params, Work work);
  void Run() override;

 private:
  HVJSON params_;
  Work work_;
};

// The IP-information services, in the order they are asked (and their positions in the hosts
// setting). The address service names the address only; the next one details it.
enum HVIPInfoService : size_t {
  HV_IPINFO_TEXT,            // HTTPS "/api.php": a head line, then address, location, carrier
  HV_IPINFO_CITY_JSON,       // HTTP "/cityjson?ie=utf-8": {"cip", "cname"} inside other text
  HV_IPINFO_ADDRESS,         // HTTP "/": the address alone
  HV_IPINFO_ADDRESS_DETAIL,  // HTTP "/<address>": an array of at least five details
  HV_IPINFO_INFO_JSON,       // HTTPS "/app/ipinfo.php": {"ip", "country", "province", ...}
  HV_IPINFO_SERVICES,
};

// Reads one service's answer into out ("public_ip", "location", "carrier", "country_code" as
// the service gives them); false when it names nothing. out may be partly written then.
bool hv_tools_read_ipinfo(HVIPInfoService service, const std::string& body, HVJSONObject& out);

// One small HTTP exchange for the diagnostics: a GET (or a POST when body is given) whose body
// is read up to limit bytes. True with *out the body when the status is 200. A descriptor above
// 0 is a connection to use (it is closed afterwards).
bool hv_tools_fetch(const std::string& url, size_t limit, std::string* out,
                    const std::string* body = nullptr, int fd = -1);
