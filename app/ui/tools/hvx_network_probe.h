#pragma once
// The diagnostics' measurements: the public address asked of three IP-information services at
// once (the first usable answer wins, the rest are cancelled), the time a web site takes to
// answer, and the time the gateway takes to answer a portal request. Main thread only; every
// completion runs there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ui/tools/hvx_request_handler.h"

class HVPortalBrokerMsgReq;

// Settings (HVSettings, lists): the four sites the pane times, and the hosts ("host" or
// "host:port") of the three IP-information services by position; an empty position fails.
inline constexpr const char* kHVSettingNetinfoSites = "netinfo_sites";
inline constexpr const char* kHVSettingNetinfoIPInfoHosts = "netinfo_ipinfo_hosts";
inline constexpr const char* kHVNetinfoSitesDefault =
    "https://www.baidu.com/,http://www.qq.com/,https://www.taobao.com/,https://www.jd.com/";

// An answer: a lookup's "public_ip", "location", "carrier"; a timing's "delay" (milliseconds as
// decimal text, at least 1), empty for a failed timing.
using HVXProbeAnswer = std::map<std::string, std::string>;

struct LookupGetIPObject {
  std::string urlString;
};

struct NetProbeConnectQueryObject {
  std::string urlString;
  int64_t startTime = 0;  // monotonic milliseconds
  std::function<void(const HVXProbeAnswer&)> complection;
  std::shared_ptr<HVXRequestHandler> reqHandler;
  std::shared_ptr<HVPortalBrokerMsgReq> brokerMsgReq;
  // Tells this probe from a later one under the same key.
  uint64_t serial = 0;
};

class HVXNetworkProbe {
 public:
  using LookupCompletion = std::function<void(std::optional<HVXProbeAnswer>)>;
  using URLDataCompletion =
      std::function<void(const std::string& url, std::optional<std::string> data)>;
  using TimingCompletion = std::function<void(const HVXProbeAnswer&)>;

  // The three services' URLs from netinfo_ipinfo_hosts ("" for an empty position), and the
  // sites from netinfo_sites.
  static std::vector<std::string> ipinfoURLs();
  static std::vector<std::string> siteURLs();
  // The content types every request accepts.
  static const std::set<std::string>& acceptableTypes();

  HVXNetworkProbe();
  ~HVXNetworkProbe();
  HVXNetworkProbe(const HVXNetworkProbe&) = delete;
  HVXNetworkProbe& operator=(const HVXNetworkProbe&) = delete;

  // Time-outs of the lookup's requests (30 s) and of the site timings (60 s).
  std::chrono::milliseconds lookupTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds siteTimeout = std::chrono::seconds(60);
  // The services asked, in order; ipinfoURLs() unless a caller sets them.
  std::vector<std::string> serviceURLs;

  // The public address; completion once, with none when no service answered usably. Ignored
  // (completion never called) while a lookup runs.
  void lookupIPComplection(LookupCompletion completion);
  // One service request: completion with the URL and the body, or none on any failure.
  void lookupIPWithURLStringComplection(const std::string& url, URLDataCompletion completion);
  // A site's timing; ignored while the same URL text is in flight.
  void probeConnectivityURLComplection(const std::string& url, TimingCompletion completion);
  // The gateway's timing for "ssl://host:port"; ignored while the same key is in flight.
  void probeConnectivitySSLComplection(const std::string& url, TimingCompletion completion);

  void cancelLookupRequests();
  void cancelConnectRequests();
  // Cancels everything and ends the running lookup: nothing started before reports.
  void clearAllRequests();

  // The answer of service index (0..2) to body, or none when it is not usable.
  static std::optional<HVXProbeAnswer> parseServiceAnswer(size_t index, const std::string& body);

  bool lookupRunning() const { return lookupIpObjs_.has_value(); }
  size_t requestsInFlight() const { return requestObjs_ ? requestObjs_->size() : 0; }
  size_t probesInFlight();
  // The timing probe in flight under key, or none.
  std::shared_ptr<NetProbeConnectQueryObject> probeInFlight(const std::string& key);

 private:
  void answerLookup(uint64_t generation, const std::shared_ptr<int>& countdown, size_t index,
                    const std::optional<std::string>& data);
  // Completes and removes the probe under key when it is still the one of serial.
  void finishProbe(const std::string& key, uint64_t serial, bool ok);

  std::optional<std::vector<LookupGetIPObject>> lookupIpObjs_;
  std::optional<std::vector<std::shared_ptr<HVXRequestHandler>>> requestObjs_;
  std::mutex connectLock_;
  std::optional<std::map<std::string, std::shared_ptr<NetProbeConnectQueryObject>>>
      connectQueryObjs_;
  LookupCompletion pendingLookupIpComplection_;
  // Bumped whenever a lookup starts or is cleared: answers of an older one are ignored.
  uint64_t lookupGeneration_ = 0;
  uint64_t probeSerial_ = 0;
  // Set while the probe lives; completions that outlive it find it gone.
  std::shared_ptr<HVXNetworkProbe*> alive_;
};

// Monotonic milliseconds.
int64_t hvx_probe_clock_ms();
