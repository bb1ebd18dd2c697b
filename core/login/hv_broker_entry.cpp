/*
 * Connects the application to the in-process core over loopback. Message frames one gateway
 * message as "PMSG", a four-byte big-endian length and the text "name,params". It sends the frame
 * to the dock's local port and reads back a reply that is also prefixed with its length. Control
 * either posts a command to the core port's "/_inner/control/" path and collects the HTTP body, or
 * hands it to a delayed HVControlTask. HVBrokerMessage and HVBrokerControl wrap the two bridges
 * for plain callers: they refuse or run in place on the core thread, and they copy the reply into
 * the caller's buffer.
 */
#include "core/login/hv_broker_entry.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/engine/hv_engine_hooks.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/net/hv_net_socket.h"
#include "core/net/ssl/hv_http_client.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"

namespace {

// The longest control URL accepted; a longer one is refused rather than cut, and the 256-byte
// buffer leaves room to detect that.
constexpr size_t kMaxUrl = 127;
constexpr size_t kReadPiece = 16384;

// Null or empty parameters become "{}", so every request body is a JSON object.
const char* Params(const char* json) {
  return json != nullptr && *json != '\0' ? json : "{}";
}

// Keeps at most outlen - 1 bytes and always terminates: a 10-byte reply in an 8-byte buffer keeps
// 7 bytes. A null out or an outlen of 0 writes nothing.
void CopyOut(const std::string& text, char* out, size_t outlen) {
  if (out == nullptr || outlen == 0) return;
  const size_t n = text.size() < outlen - 1 ? text.size() : outlen - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

const char* HVBrokerErrorText(int code) {
  return HVSSLVPNError::GetMessage(code);
}

void HVBrokerSetCallback(void (*callback)(const char* topic, const char* json)) {
  g_hv_session_callback.store(callback);
}

int HVBrokerEntry::Message(std::string& out, const char* name, const char* json) {
  // A null name still gives a leading comma: with no parameters the payload is ",{}".
  const std::string payload = std::string(name != nullptr ? name : "") + "," + Params(json);
  std::vector<uint8_t> frame(8 + payload.size());
  std::memcpy(frame.data(), "PMSG", 4);
  // The length counts the payload only, not the 8-byte header; "a,{}" gives 4.
  hv_be32_put(frame.data() + 4, static_cast<uint32_t>(payload.size()));
  std::memcpy(frame.data() + 8, payload.data(), payload.size());
  // Port 0 means the dock has no port yet, so the exchange fails before any connection is tried.
  const uint16_t port = hv_engine_dock_local_port(nullptr, 0, 0);
  HVNetSocketTCP socket(-1, true, false);
  if (port == 0 || !socket.Open("127.0.0.1", port, 0)) return static_cast<int>(HV_ERR_NETWORK);
  const int length = static_cast<int>(frame.size());
  if (socket.WriteAll(frame.data(), length) != length) return static_cast<int>(HV_ERR_NETWORK);
  uint8_t head[4];
  if (socket.ReadAll(head, sizeof(head)) != static_cast<int>(sizeof(head))) {
    return static_cast<int>(HV_ERR_NETWORK);
  }
  const uint32_t m = hv_be32_get(head);
  // The announced length is checked before the string is allocated, so a bad header cannot cause a
  // huge allocation.
  if (m > kMaxReply) return static_cast<int>(HV_ERR_NETWORK);
  std::string reply(m, '\0');
  // A zero-length reply is valid and leaves out empty.
  if (m > 0 && socket.ReadAll(reply.data(), static_cast<int>(m)) != static_cast<int>(m)) {
    return static_cast<int>(HV_ERR_NETWORK);
  }
  out = std::move(reply);
  return 0;
}

int HVBrokerEntry::Control(std::string& out, const char* name, const char* json, long delay_ms) {
  if (delay_ms > 0) {
    (new HVControlTask(static_cast<uint64_t>(delay_ms), name, json))->Begin();
    return 0;
  }
  char url[256];
  const int n =
      std::snprintf(url, sizeof(url), "http://127.0.0.1:%d/_inner/control/%s",
                    int(hv_engine_dock_local_port(nullptr, 0, 0)), name != nullptr ? name : "");
  // A name that does not fit is refused: cut, it would name another command.
  if (n < 0 || size_t(n) > kMaxUrl) {
    // The log shows "(too long)" instead of the oversized URL.
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "HVBrokerEntry::Control '%s' failed", "(too long)");
    return -1;
  }
  const char* params = Params(json);
  HVHttpClient client;
  client.logger.enabled = false;
  if (!client.Request(url, params, strlen(params), nullptr)) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "HVBrokerEntry::Control '%s' failed", url);
    return -1;
  }
  std::string body;
  char piece[kReadPiece];
  for (;;) {
    const int got = client.Read(piece, sizeof(piece));
    if (got < 1) break;
    body.append(piece, size_t(got));
    // The cap is checked after each piece, so the body may pass kMaxReply by up to one piece
    // before the call gives up.
    if (body.size() > kMaxReply) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "HVBrokerEntry::Control '%s' failed", url);
      return -1;
    }
  }
  client.Close();
  out = std::move(body);
  return 0;
}

int HVBrokerMessage(const char* name, const char* json, char* out, size_t outlen) {
  // Message blocks on a loopback connection that the core thread itself must answer, so running it
  // here could never complete.
  if (hv_engine_on_core_thread()) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "HVBrokerMessage '%s' refused on the core thread, which serves it",
               name != nullptr ? name : "");
    return static_cast<int>(HV_ERR_NETWORK);
  }
  std::string reply;
  if (HVBrokerEntry::Message(reply, name, json) != 0) return static_cast<int>(HV_ERR_NETWORK);
  CopyOut(reply, out, outlen);
  HVJSON value;
  std::string error;
  // A parse failure is ignored: the value then has no "errcode" and the result is HV_ERR_NETWORK,
  // although out already holds the raw reply.
  hv_json_parse_text(value, reply, error);
  if (hv_json_find(value, "errcode") == nullptr) return static_cast<int>(HV_ERR_NETWORK);
  return hv_json_get_int(value, "errcode", static_cast<int>(HV_ERR_NETWORK));
}

int HVBrokerControl(const char* name, const char* json, char* out, size_t outlen) {
  // When the dock is not open, out is left untouched.
  if (!hv_engine_dock_is_opened(true)) return -1;
  std::string reply;
  int rc;
  if (hv_engine_on_core_thread()) {
    rc = hv_engine_cmd_execute(reply, name != nullptr ? name : "", json);
  } else if (HVBrokerEntry::Control(reply, name, json, 0) != 0) {
    rc = -1;
    // The reply is cleared so that out receives an empty string after a failed exchange.
    reply.clear();
  } else {
    // The exchange's result: a caller that needs the command's own reads "errcode" of the reply.
    rc = 0;
  }
  CopyOut(reply, out, outlen);
  return rc;
}

HVControlTask::HVControlTask(uint64_t delay_ms, const char* name, const char* json)
    : HVThread("HVControlTask", true),
      name_(name != nullptr ? name : ""),
      params_(json != nullptr ? json : "{}"),
      delay_ms_(delay_ms) {}

void HVControlTask::Run() {
  // The sleep runs on the task's own thread, so the caller of Control is not delayed.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
  std::string ignored;
  // A delay of 0 makes Control send the request directly instead of starting another task.
  HVBrokerEntry::Control(ignored, name_.c_str(), params_.c_str(), 0);
}
