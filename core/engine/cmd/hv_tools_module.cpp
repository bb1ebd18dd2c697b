// The diagnostics module's dispatch, the connect probe, the wait for the IP-information worker,
// the proxy-server update and the workers.

#include "core/engine/cmd/hv_tools_module.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/net/hv_http_msg.h"
#include "core/net/hv_net_socket.h"
#include "core/net/ssl/hv_http_client.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_system.h"

namespace {

// ProbeConnect reads at most this many bytes of a probed HTTP answer.
constexpr size_t kProbeBuffer = 1024;
// The proxy server's answers are cut to this many bytes before they are parsed as JSON.
constexpr size_t kProxyServerBuffer = 1024;

void Trace(const char* format, const char* a, const char* b = "") {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, format, a, b);
}

uint16_t CorePort() {
  // A result of 0 is taken by the callers as having no local port to use.
  return HVTapDock::GetLocalPort(nullptr, 0, 0);
}

// The parameters as the log shows them: a user part of the URL is hidden.
std::string ShownParams(const HVJSON& params) {
  if (!params.is_object()) return hv_json_dump(params);
  // The copy keeps the caller's parameters untouched; only a string "url" member is replaced.
  HVJSON shown = params;
  auto& fields = shown.get_ref<HVJSONObject&>();
  if (auto it = fields.find("url"); it != fields.end() && it->second.is_string()) {
    it->second = hv_http_url_for_log(it->second.get_ref<const std::string&>().c_str());
  }
  return hv_json_dump(shown);
}

// An answer of the proxy server that is a JSON object; null otherwise.
HVJSON ProxyServerAnswer(const std::string& url, const std::string* body) {
  std::string text;
  HVJSON answer;
  std::string error;
  // A failed request or a non-object answer gives null, which DoSyncPort tests with is_null.
  if (!hv_tools_fetch(url, kProxyServerBuffer, &text, body)) return answer;
  hv_json_parse_text(answer, text, error);
  if (!answer.is_object()) answer = HVJSON();
  return answer;
}

}  // namespace

bool hv_tools_fetch(const std::string& url, size_t limit, std::string* out, const std::string* body,
                    int fd) {
  HVHttpClient client(fd);
  client.logger.enabled = false;
  // With a body the request carries those bytes; without one it carries none.
  const bool ok = body != nullptr ? client.Request(url.c_str(), body->data(), body->size(), nullptr)
                                  : client.Request(url.c_str(), nullptr, 0, nullptr);
  if (ok && out != nullptr) {
    out->clear();
    char piece[1024];
    // The answer is read in pieces of up to 1 KiB until the limit or a read of less than one byte;
    // with limit 0 nothing is read, and the result reflects only the request.
    while (out->size() < limit) {
      const size_t want = std::min(sizeof(piece), limit - out->size());
      const int got = client.Read(piece, want);
      if (got < 1) break;
      out->append(piece, static_cast<size_t>(got));
    }
  }
  client.Close();
  return ok;
}

int32_t HVToolsModule::Execute(HVCmdParser*, const char* name, const HVJSON& params,
                               HVJSONObject& result) {
  const char* cmd = name != nullptr ? name : "";
  Trace("[tool] Execute command: cmd=%s", cmd);
  if (strcmp(cmd, "tools_probe_connect") == 0) return ProbeConnect(params, result, nullptr);
  if (strcmp(cmd, "tools_probe_ipinfo") == 0) return QueryIPInfo(result);
  if (strcmp(cmd, "tools_sync_port_to_proxyserver") == 0) {
    SyncPortToProxyServer(params);
    // The command reports 1 even though the update has been started on its own thread.
    return 1;  // the work goes on in the background
  }
  // "tools_probe_nslookup" and any other name do nothing.
  return 1;
}

int HVToolsModule::ProbeConnect(const HVJSON& params, HVJSONObject& result,
                                const Completion& completion) {
  Trace("[tool] Executing 'tools_probe_connect' command: param=%s, isInMainThread=%s",
        ShownParams(params).c_str(), HVTapDock::IsCoreThread() ? "Yes" : "No");
  const std::string url = hv_json_get_str(params, "url");
  HV_HTTP_REQUEST* request = hv_http_request_new();
  hv_http_request_parse_url(request, url.c_str());
  const std::string scheme = request->scheme[0] != '\0' ? request->scheme : "tcp";
  const std::string host = request->host != nullptr ? request->host : "";
  uint16_t port = request->port;
  hv_http_request_free(request);
  const bool tls = hv_str_starts_with(scheme.c_str(), "ssl") || scheme == "https";
  if (port == 0) port = tls ? 443 : 80;
  result["url"] = url;

  const uint64_t start = HVSystem::NowMills();
  const char* mode = nullptr;
  // Only these three schemes select a tunnel mode; any other "ssl…" scheme gets port 443 by
  // default but no mode.
  if (scheme == "ssl" || scheme == "https") {
    mode = "ssl";
  } else if (scheme == "sslsmx") {
    mode = "sslsmx";
  }
  const uint16_t core_port = CorePort();
  // The probe connects through the core's own port on loopback; an empty host or no core port
  // skips the attempt.
  const HV_SOCKET fd = host.empty() || core_port == 0
                           ? -1
                           : HVNetSocketTCP::ConnectViaProxy(host.c_str(), port, "127.0.0.1",
                                                             core_port, mode, nullptr, nullptr);
  int code = 0;
  // A descriptor of 0 also counts as a failure: the delay is reported as "0" and the code as -1.
  if (fd < 1) {
    result["delay"] = "0";
    code = -1;
  } else {
    if (hv_str_starts_with(scheme.c_str(), "http")) {
      // The answer only has to arrive; the client takes the descriptor and closes it.
      std::string ignored;
      hv_tools_fetch(url, kProbeBuffer, &ignored, nullptr, fd);
    } else {
      HVNetSocketBase::CloseSocket(fd);
    }
    char delay[32];
    // One millisecond is added so that a success never shows the "0" that marks a failure.
    std::snprintf(delay, sizeof(delay), "%llu",
                  static_cast<unsigned long long>(HVSystem::NowMills() - start + 1));
    result["delay"] = delay;
  }
  // The completion is called with the same arguments whether the probe succeeded or not.
  if (completion) completion(nullptr, 0);
  return code;
}

int HVToolsModule::QueryIPInfo(HVJSONObject& result) {
  // The completion captures this stack object by reference, so the method must not return while
  // the worker can still call it.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int code = 1;
  } done;
  HVModToolsASyncRequestWorker worker(
      HVJSON(HVJSONObject()), &result,
      [this](const HVJSON& params, HVJSONObject& out) { return DoQueryIPInfo(params, out); },
      [&done](void*, int code) {
        HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[tool] Executing QueryIPInfo completed!");
        std::lock_guard<std::mutex> lock(done.mu);
        done.code = code;
        done.done = true;
        done.cv.notify_all();
      });
  worker.Begin();
  // A worker that could not start never completes; one that ran has completed before its
  // running flag went down.
  const bool started = worker.IsRunning();
  std::unique_lock<std::mutex> lock(done.mu);
  // The worker neither started nor completed, so there is nothing to wait for.
  if (!started && !done.done) return 1;
  // Every service is bounded by the HTTP client's time-outs, so the wait ends.
  done.cv.wait(lock, [&done] { return done.done; });
  return done.code;
}

void HVToolsModule::SyncPortToProxyServer(const HVJSON& params) {
  // The module ends with the command: the worker works with a module of its own.
  auto* worker = new HVToolsSyncPortWorker(
      params, [](const HVJSON& p) { return HVToolsModule().DoSyncPort(p); });
  worker->Begin();
}

int HVToolsModule::DoSyncPort(const HVJSON& params) {
  const std::string ping_path = hv_json_get_str(params, "ping_path");
  const std::string update_path = hv_json_get_str(params, "update_path");
  char url[512];
  uint16_t found = 0;
  // Ports are tried in ascending order, and the first whose ping answers status "successful" is
  // used.
  for (uint16_t port = kHVToolsProxyServerFirstPort; port <= kHVToolsProxyServerLastPort; ++port) {
    std::snprintf(url, sizeof(url), "http://127.0.0.1:%d/%s", port, ping_path.c_str());
    if (hv_json_get_str(ProxyServerAnswer(url, nullptr), "status") == "successful") {
      found = port;
      break;
    }
  }
  if (found == 0) return 1;

  HVJSONObject update;
  update["host"] = "127.0.0.1";
  // The proxy server is told the core's loopback port.
  update["port"] = static_cast<int>(CorePort());
  const std::string body = hv_json_dump(HVJSON(std::move(update)));
  std::snprintf(url, sizeof(url), "http://127.0.0.1:%d/%s", found, update_path.c_str());
  const HVJSON answer = ProxyServerAnswer(url, &body);
  if (answer.is_null()) return 1;
  const std::string status = hv_json_get_str(answer, "status");
  const std::string error = hv_json_get_str(answer, "error");
  Trace("[tool] status=%s", status.c_str());
  // Success needs both an empty error and status "successful"; a null answer has already returned
  // 1.
  if (error.empty() && status == "successful") return 0;
  Trace("[tool] error=%s", error.c_str());
  return 1;
}

void HVToolsModule::ResolveViaCore(const char* host, const char* port) {
  const char* h = host != nullptr ? host : "";
  const char* p = port != nullptr ? port : "";
  Trace("[tool] Try to resolve %s:%s", h, p);
  HVJSONObject request;
  request["hostname"] = h;
  // An empty or non-numeric port is sent as "80", and the port always goes out as text.
  request["port"] = *p != '\0' && hv_str_is_digits(p) ? p : "80";
  const std::string body = hv_json_dump(HVJSON(std::move(request)));
  char url[64];
  std::snprintf(url, sizeof(url), "http://127.0.0.1:%d/_tool/nslookup", int(CorePort()));
  // The answer is neither read nor checked; what remains is the core's DNS cache, which the
  // nslookup path fills on success.
  hv_tools_fetch(url, 0, nullptr, &body);
}

HVModToolsASyncRequestWorker::HVModToolsASyncRequestWorker(HVJSON params, HVJSONObject* result,
                                                           Work work,
                                                           HVToolsModule::Completion completion)
    : HVThread("HVModToolsASyncRequestWorker"),
      params_(std::move(params)),
      result_(result),
      work_(std::move(work)),
      completion_(std::move(completion)) {}

HVModToolsASyncRequestWorker::~HVModToolsASyncRequestWorker() {
  Stop();  // Run() reads the members
}

void HVModToolsASyncRequestWorker::Run() {
  // Without a completion the work is not run at all.
  if (!completion_) return;
  // A worker without work completes with code 1.
  completion_(this, work_ ? work_(params_, *result_) : 1);
}

HVToolsSyncPortWorker::HVToolsSyncPortWorker(HVJSON params, Work work)
    : HVThread("HVToolsSyncPortWorker", true), params_(std::move(params)), work_(std::move(work)) {}

void HVToolsSyncPortWorker::Run() {
  // The module's result code is discarded; the sync reports only through the log.
  if (work_) work_(params_);
}
