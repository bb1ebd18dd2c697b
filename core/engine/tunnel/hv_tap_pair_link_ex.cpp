#include "core/engine/tunnel/hv_tap_pair_link_ex.h"

#include <sys/socket.h>

#include <utility>

#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_log.h"

HVPairLinkEx::HVPairLinkEx(const char* name, StateCallback on_state, RequestCallback on_request)
    : HVThread(name != nullptr ? name : ""),
      prefix_(std::string("[plink]") + (name != nullptr ? name : "")),
      on_state_(std::move(on_state)),
      on_request_(std::move(on_request)) {}

HVPairLinkEx::~HVPairLinkEx() {
  Close();
}

void HVPairLinkEx::Start(uint16_t core_port, uint16_t peer_port) {
  // A running link is left alone, so a repeated Start never opens a second connection.
  if (state_.load() == kConnecting || state_.load() == kLinked) return;
  Stop();  // collects a thread whose link ended by itself
  core_port_ = core_port;
  peer_port_ = peer_port;
  // Set before Begin, so a second Start in the meantime returns at once.
  state_.store(kConnecting);
  Begin();
}

void HVPairLinkEx::Close() {
  // A read blocked in the thread returns once the socket is shut down.
  const int fd = fd_.load();
  // fd_ is atomic and read without mu_; -1 means there is no socket to wake.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  Stop();
}

void HVPairLinkEx::SetParam(const std::string& key, const HVJSON& value) {
  std::lock_guard<std::mutex> lock(mu_);
  // Send with no object sends the whole map as its body.
  params_[key] = value;
}

bool HVPairLinkEx::WriteFrame(const std::string& body, const char* magic) {
  uint8_t head[4];
  hv_be32_put(head, static_cast<uint32_t>(body.size()));
  // The magic goes before the length: "PAIR" and a 30-byte body give "PAIR", 00 00 00 1E, then the
  // body.
  std::string bytes = magic != nullptr ? magic : "";
  bytes.append(reinterpret_cast<const char*>(head), 4);
  bytes += body;
  // The whole frame is built first and written under the lock, so frames sent from several threads
  // never interleave.
  std::lock_guard<std::mutex> lock(mu_);
  if (!socket_) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = socket_->Write(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    // A zero or negative write fails the frame, and part of it may already be out.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool HVPairLinkEx::Send(const char* method, const HVJSON* object, int code, const char* message,
                        bool as_result) {
  const int state = state_.load();
  if (state != kConnecting && state != kLinked) return false;
  HVJSONObject msg;
  msg["jsonrpc"] = "2.0";
  msg["method"] = method != nullptr ? method : "";
  // A non-zero code replaces the body with an error object; method is still sent.
  if (code != 0) {
    msg["error"] = HVJSONObject{{"code", code}, {"message", message != nullptr ? message : ""}};
  } else {
    HVJSON body;
    if (object != nullptr) {
      body = *object;
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      // Without an object, the parameter map is copied under mu_ into an object.
      body = HVJSONObject(params_.begin(), params_.end());
    }
    msg[as_result ? "result" : "params"] = std::move(body);
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s send msg: method=%s", prefix_.c_str(),
             method != nullptr ? method : "");
  if (WriteFrame(hv_json_dump(HVJSON(std::move(msg))))) return true;
  const int fd = fd_.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);  // the thread sees the end and closes the link
  return false;
}

bool HVPairLinkEx::ReadExactly(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const int r = socket_->Read(out + got, static_cast<int>(n - got));
    // A zero or negative read, whether end or error, fails the whole read.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void HVPairLinkEx::Closed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // fd_ is cleared under the lock first, so Close and Send stop reaching for this descriptor.
    fd_.store(-1);
    if (socket_) socket_->Close();
    socket_.reset();
  }
  state_.store(kClosed);
  if (on_state_) on_state_(2);
}

void HVPairLinkEx::Run() {
  auto socket = std::make_unique<HVNetSocketTCP>();
  if (!socket->Open("127.0.0.1", core_port_, 5)) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s Recv error: %s", prefix_.c_str(),
               "connect failed");
    // A failed connect never stored a socket, so only the state and callback need setting.
    state_.store(kClosed);
    if (on_state_) on_state_(2);
    return;
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s Connected to 127.0.0.1:%d", prefix_.c_str(),
             int(core_port_));
  {
    std::lock_guard<std::mutex> lock(mu_);
    socket_ = std::move(socket);
    // fd_ is published only with socket_ in place, so from here Close can wake a read on it.
    fd_.store(socket_->Fd());
  }
  const HVJSON handshake =
      HVJSONObject{{"timeout", "5"}, {"name", prefix_}, {"peer_port", std::to_string(peer_port_)}};
  if (!WriteFrame(hv_json_dump(handshake), "PAIR")) {
    Closed();
    return;
  }
  state_.store(kLinked);
  if (on_state_) on_state_(1);
  // Sized once to the largest accepted frame; every body is read into it.
  receive_.resize(kReceiveMax);
  while (IsRunning()) {
    uint8_t head[4];
    if (!ReadExactly(head, 4)) break;
    const uint32_t n = hv_be32_get(head);
    // A length above kReceiveMax ends the link, because its body is never read and no later frame
    // boundary could be found.
    if (n > kReceiveMax || !ReadExactly(receive_.data(), n)) break;
    const std::string text(reinterpret_cast<const char*>(receive_.data()), n);
    HVJSON request;
    std::string error;
    // Requests can carry credentials: lines show their shape, never their values.
    if (!hv_json_parse_text(request, text, error) || !request.is_object()) {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "%s Received a error formated request: <%u>, %s",
                 prefix_.c_str(), unsigned(n), error.c_str());
      // A malformed request is skipped; its frame was read whole, so the next one starts on a
      // boundary.
      continue;
    }
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s Received a request: %s", prefix_.c_str(),
               hv_json_log_text(request, {"jsonrpc", "method", "id"}).c_str());
    // utun_ping is swallowed here and never reaches the callback.
    if (hv_json_get_str(request, "method") == "utun_ping") continue;
    if (on_request_ && !on_request_(request)) break;
  }
  // The receive error is logged only while the thread is still marked running.
  if (IsRunning()) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s Recv error: %s", prefix_.c_str(),
               socket_->LastError());
  }
  Closed();
}
