#include "app/ui/tools/hvx_network_probe.h"

#include <QUrl>

#include <utility>

#include "client/broker/gateway/hv_portal_broker.h"
#include "client/broker/gateway/hv_sac_broker.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_settings.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// These are indexed by service position: the nth configured host fills the nth pattern, and
// parseServiceAnswer reads service n's body by that same index.
constexpr const char* kServicePaths[] = {"https://%s/app/ipinfo.php",
                                         "http://%s/service/getIpInfo.php?ip=myip",
                                         "http://%s/cityjson?ie=utf-8"};
constexpr const char kCityPrefix[] = "var returnCitySN = ";
constexpr size_t kCityPrefixLength = sizeof(kCityPrefix) - 1;

// Splits on every comma and keeps empty pieces: "a,,b" gives three items, "" gives one empty item,
// and a trailing comma gives a trailing empty item.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A member as text; "" when missing or null.
std::string TextOf(const HVJSON& object, const char* key) {
  return hv_json_get_str(object, key, "");
}

std::optional<HVJSON> ParseObject(std::string_view text) {
  HVJSON value;
  std::string error;
  if (!hv_json_parse_text(value, text, error) || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

int64_t hvx_probe_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> HVXNetworkProbe::ipinfoURLs() {
  std::vector<std::string> hosts =
      SplitList(HVSettings::GetString(kHVSettingNetinfoIPInfoHosts, ""));
  std::vector<std::string> urls;
  // There are always three entries, one per pattern. A missing or empty host leaves "" in its
  // slot, so positions stay aligned with parseServiceAnswer's indices. Configured hosts beyond the
  // third are ignored.
  for (size_t i = 0; i < 3; ++i) {
    std::string host = i < hosts.size() ? hosts[i] : "";
    if (host.empty()) {
      urls.emplace_back();
      continue;
    }
    char buf[512];
    snprintf(buf, sizeof buf, kServicePaths[i], host.c_str());
    urls.emplace_back(buf);
  }
  return urls;
}

std::vector<std::string> HVXNetworkProbe::siteURLs() {
  std::vector<std::string> out;
  for (std::string& url :
       SplitList(HVSettings::GetString(kHVSettingNetinfoSites, kHVNetinfoSitesDefault))) {
    // Empty pieces from doubled or trailing commas are dropped here, unlike in ipinfoURLs, where
    // empty positions are kept.
    if (!url.empty()) out.push_back(std::move(url));
  }
  return out;
}

const std::set<std::string>& HVXNetworkProbe::acceptableTypes() {
  static const std::set<std::string> types{"application/json", "text/json", "text/javascript",
                                           "text/html", "text/plain"};
  return types;
}

HVXNetworkProbe::HVXNetworkProbe()
    : serviceURLs(ipinfoURLs()), alive_(std::make_shared<HVXNetworkProbe*>(this)) {}

HVXNetworkProbe::~HVXNetworkProbe() {
  *alive_ = nullptr;
  clearAllRequests();
}

std::optional<HVXProbeAnswer> HVXNetworkProbe::parseServiceAnswer(size_t index,
                                                                  const std::string& body) {
  if (index == 0) {
    auto json = ParseObject(body);
    if (!json) return std::nullopt;
    return HVXProbeAnswer{
        {"public_ip", TextOf(*json, "ip")}, {"location", TextOf(*json, "area")}, {"carrier", ""}};
  }
  if (index == 1) {
    auto json = ParseObject(body);
    if (!json) return std::nullopt;
    const HVJSON* code = hv_json_find(*json, "code");
    // A missing code, a null code, or any code other than 0 means the body holds no answer.
    if (code == nullptr || code->is_null() || hv_json_get_int(*json, "code", -1) != 0) {
      return std::nullopt;
    }
    const HVJSON& data = hv_json_get_obj(*json, "data");
    // Country and city are joined with one space, so when both are missing the location is a
    // single space.
    return HVXProbeAnswer{{"public_ip", TextOf(data, "ip")},
                          {"location", TextOf(data, "country") + " " + TextOf(data, "city")},
                          {"carrier", TextOf(data, "isp")}};
  }
  if (index == 2) {
    // The prefix, at least one character of object and the closing semicolon; a shorter text
    // holds no answer.
    if (body.size() < kCityPrefixLength + 1 ||
        body.compare(0, kCityPrefixLength, kCityPrefix) != 0) {
      return std::nullopt;
    }
    auto json = ParseObject(
        std::string_view(body).substr(kCityPrefixLength, body.size() - kCityPrefixLength - 1));
    if (!json) return std::nullopt;
    return HVXProbeAnswer{
        {"public_ip", TextOf(*json, "cip")}, {"location", TextOf(*json, "cname")}, {"carrier", ""}};
  }
  return std::nullopt;
}

void HVXNetworkProbe::lookupIPComplection(LookupCompletion completion) {
  // A call made while a lookup runs returns at once, and its completion is discarded, not queued.
  if (lookupIpObjs_) return;
  lookupIpObjs_.emplace();
  for (const std::string& url : serviceURLs) lookupIpObjs_->push_back({url});
  pendingLookupIpComplection_ = std::move(completion);
  if (requestObjs_) {
    requestObjs_->clear();
  } else {
    requestObjs_.emplace();
  }
  // Only this lookup's callbacks share the generation and the countdown. The countdown starts at
  // the number of services, for example 3, and each answer, usable or not, lowers it once.
  const uint64_t generation = ++lookupGeneration_;
  auto countdown = std::make_shared<int>(static_cast<int>(serviceURLs.size()));
  const std::vector<std::string> urls = serviceURLs;
  if (urls.empty()) {
    // With no services the lookup ends synchronously: a countdown of 1 reaches 0 on this single
    // call, so the completion gets none.
    answerLookup(generation, std::make_shared<int>(1), 0, std::nullopt);
    return;
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    auto alive = alive_;
    lookupIPWithURLStringComplection(
        urls[i],
        [alive, generation, countdown, i](const std::string&, std::optional<std::string> data) {
          if (*alive != nullptr) (*alive)->answerLookup(generation, countdown, i, data);
        });
  }
}

void HVXNetworkProbe::answerLookup(uint64_t generation, const std::shared_ptr<int>& countdown,
                                   size_t index, const std::optional<std::string>& data) {
  // Answers from a lookup that has ended or been cleared carry an older generation and are
  // ignored.
  if (generation != lookupGeneration_) return;
  std::optional<HVXProbeAnswer> answer;
  if (data) answer = parseServiceAnswer(index, *data);
  // The first usable answer cancels the other requests and takes the completion. std::exchange
  // empties the completion before calling it, so a later answer cannot call it again.
  if (answer) {
    cancelLookupRequests();
    if (auto completion = std::exchange(pendingLookupIpComplection_, nullptr)) completion(answer);
    if (generation != lookupGeneration_) return;  // the completion cleared the probe
  }
  // Each answer counts down once, and the last one ends the lookup. Resetting lookupIpObjs_ makes
  // lookupRunning false, and bumping the generation drops any stragglers. If the completion is
  // still present here, no service answered usably, so it gets none.
  if (--*countdown > 0) return;
  lookupIpObjs_.reset();
  ++lookupGeneration_;
  if (auto completion = std::exchange(pendingLookupIpComplection_, nullptr)) {
    completion(std::nullopt);
  }
  cancelLookupRequests();
}

void HVXNetworkProbe::lookupIPWithURLStringComplection(const std::string& url,
                                                       URLDataCompletion completion) {
  if (url.empty()) {
    // A service without host fails, on the next turn as any other failure.
    HVDispatch::asyncMain([url, completion] {
      if (completion) completion(url, std::nullopt);
    });
    return;
  }
  HVURLRequest request;
  request.url = url;
  request.timeout = lookupTimeout;
  // Each request gets its own handler, kept in requestObjs_ so that cancelLookupRequests can reach
  // it. Any error or missing object reaches the completion as none.
  auto handler = HVXRequestHandler::create();
  if (!requestObjs_) requestObjs_.emplace();
  requestObjs_->push_back(handler);
  handler->urlrequestRespSerializerSetComplection(
      request, acceptableTypes(),
      [url, completion](std::optional<HVURLError> error, std::optional<HVXResponseObject> object) {
        std::optional<std::string> data;
        if (!error && object) data = std::move(object->data);
        if (completion) completion(url, std::move(data));
      });
}

void HVXNetworkProbe::probeConnectivityURLComplection(const std::string& url,
                                                      TimingCompletion completion) {
  if (url.empty() || !completion) return;
  auto entry = std::make_shared<NetProbeConnectQueryObject>();
  {
    std::lock_guard<std::mutex> lock(connectLock_);
    if (!connectQueryObjs_) connectQueryObjs_.emplace();
    // A key already in flight makes the call a no-op, and the new completion is dropped without
    // being called.
    if (connectQueryObjs_->count(url) != 0) return;
    entry->urlString = url;
    entry->complection = std::move(completion);
    // The start time is taken before the request is issued, so the measured delay includes setting
    // the request up.
    entry->startTime = hvx_probe_clock_ms();
    entry->reqHandler = HVXRequestHandler::create();
    entry->serial = ++probeSerial_;
    (*connectQueryObjs_)[url] = entry;
  }
  HVURLRequest request;
  request.url = url;
  request.timeout = siteTimeout;
  auto alive = alive_;
  const uint64_t serial = entry->serial;
  entry->reqHandler->urlrequestRespSerializerSetComplection(
      request, acceptableTypes(),
      [alive, url, serial](std::optional<HVURLError> error,
                           std::optional<HVXResponseObject> object) {
        if (*alive != nullptr) (*alive)->finishProbe(url, serial, !error && object.has_value());
      });
}

void HVXNetworkProbe::probeConnectivitySSLComplection(const std::string& url,
                                                      TimingCompletion completion) {
  if (url.empty() || !completion) return;
  const QUrl parsed(QString::fromStdString(url));
  const std::string host = parsed.host().toStdString();
  const long port = parsed.port(0);
  // The key comes from the parsed host and port only, so URLs that differ only in scheme or path
  // share one probe. A URL without an explicit port gives port 0 and a key ending in ":0".
  const std::string key = "ssl://" + host + ":" + std::to_string(port);
  auto entry = std::make_shared<NetProbeConnectQueryObject>();
  {
    std::lock_guard<std::mutex> lock(connectLock_);
    if (!connectQueryObjs_) connectQueryObjs_.emplace();
    if (connectQueryObjs_->count(key) != 0) return;
    entry->urlString = key;
    entry->complection = std::move(completion);
    entry->startTime = hvx_probe_clock_ms();
    entry->serial = ++probeSerial_;
    (*connectQueryObjs_)[key] = entry;
  }
  // Started here on the main thread (the call does not block), so that the request object is
  // stored before anything can cancel the probe.
  auto alive = alive_;
  const uint64_t serial = entry->serial;
  auto request = HVSACBroker::asyncGetPortalHostPortSniCompletion(
      host, port, std::nullopt, [alive, key, serial](const HVBrokerRsp& rsp) {
        if (*alive != nullptr) (*alive)->finishProbe(key, serial, rsp.errcode() == 0);
      });
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(connectLock_);
    if (connectQueryObjs_) {
      auto it = connectQueryObjs_->find(key);
      kept = it != connectQueryObjs_->end() && it->second == entry;
    }
    if (kept) entry->brokerMsgReq = request;
  }
  if (!kept && request) request->abort();  // the probe was dropped while it started
}

void HVXNetworkProbe::finishProbe(const std::string& key, uint64_t serial, bool ok) {
  std::shared_ptr<NetProbeConnectQueryObject> found;
  {
    std::lock_guard<std::mutex> lock(connectLock_);
    if (!connectQueryObjs_) return;
    auto it = connectQueryObjs_->find(key);
    // A probe cancelled (and perhaps started again under the same key) reports nothing.
    if (it == connectQueryObjs_->end() || it->second->serial != serial) return;
    found = it->second;
    connectQueryObjs_->erase(it);
  }
  // The entry is already out of the map when its completion runs, outside the lock, so a
  // completion that starts a new probe under the same key is not refused.
  if (!found->complection) return;
  HVXProbeAnswer answer;
  // The +1 keeps a successful delay at 1 ms or more, so an answer within the same millisecond is
  // not read as failure by a reader that treats 0 as failed. A failed probe gets an empty answer.
  if (ok) answer["delay"] = std::to_string(hvx_probe_clock_ms() - found->startTime + 1);
  found->complection(answer);
}

void HVXNetworkProbe::cancelLookupRequests() {
  if (!requestObjs_) return;
  // The list is moved out and left empty before any handler is cancelled, so code reached from a
  // cancel sees an empty list rather than the one being walked.
  auto requests = std::move(*requestObjs_);
  requestObjs_->clear();
  for (const auto& handler : requests) handler->cancel();
}

void HVXNetworkProbe::cancelConnectRequests() {
  std::map<std::string, std::shared_ptr<NetProbeConnectQueryObject>> probes;
  {
    std::lock_guard<std::mutex> lock(connectLock_);
    if (!connectQueryObjs_) return;
    // The requests are cancelled outside connectLock_, and the map is already empty by then. A
    // late finishProbe therefore finds nothing, and the cancelled probes' completions are never
    // called.
    probes = std::move(*connectQueryObjs_);
    connectQueryObjs_->clear();
  }
  for (auto& [key, probe] : probes) {
    if (probe->reqHandler) probe->reqHandler->cancel();
    probe->reqHandler.reset();
    if (probe->brokerMsgReq) probe->brokerMsgReq->abort();
    probe->brokerMsgReq.reset();
  }
}

void HVXNetworkProbe::clearAllRequests() {
  cancelLookupRequests();
  cancelConnectRequests();
  // The running lookup ends here, so that the next one can start at once; its cancelled
  // requests' answers belong to an old generation and are ignored.
  lookupIpObjs_.reset();
  pendingLookupIpComplection_ = nullptr;
  ++lookupGeneration_;
}

size_t HVXNetworkProbe::probesInFlight() {
  std::lock_guard<std::mutex> lock(connectLock_);
  return connectQueryObjs_ ? connectQueryObjs_->size() : 0;
}

std::shared_ptr<NetProbeConnectQueryObject> HVXNetworkProbe::probeInFlight(const std::string& key) {
  std::lock_guard<std::mutex> lock(connectLock_);
  if (!connectQueryObjs_) return nullptr;
  auto it = connectQueryObjs_->find(key);
  return it != connectQueryObjs_->end() ? it->second : nullptr;
}
