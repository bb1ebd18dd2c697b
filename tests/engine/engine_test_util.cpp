/*
 * Implements the engine test helpers. LogCapture swaps the global log callback and level for a
 * hook that appends each line to a list guarded by a mutex, and restores both when destroyed.
 * CoreLoop owns an event base and a DNS base on the calling thread, marks that thread as the core
 * thread and drives the loop in short slices. RecordingTunnel and TestHub are handlers whose
 * callbacks record, relay or echo what the event layer passes them. SocketPair, Pattern and
 * PeerAddr build sockets, bytes and addresses. LogCapture and CoreLoop change process-wide state,
 * so their lifetimes must bracket the code under test.
 */
#include "tests/engine/engine_test_util.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/engine/ctx/hv_event_handler.h"

namespace hvtest {

namespace {

// Shared by every LogCapture through the static Hook; each read or write of g_log_lines takes
// g_log_mu.
std::mutex g_log_mu;
std::vector<std::string> g_log_lines;

}  // namespace

LogCapture::LogCapture()
    : old_level_(g_hv_log_level.load()), old_callback_(g_hv_log_callback.load()) {
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    // Clearing here means Lines sees only what was logged since this capture began; a second
    // capture made while one is alive also wipes the first one's lines.
    g_log_lines.clear();
  }
  // The hook goes in before the level is raised to trace, so no trace line reaches the old
  // callback.
  g_hv_log_callback.store(&LogCapture::Hook);
  g_hv_log_level.store(HV_LOG_TRACE);
}

LogCapture::~LogCapture() {
  // Puts back the level and callback saved in the member initializers.
  g_hv_log_level.store(old_level_);
  g_hv_log_callback.store(old_callback_);
}

int LogCapture::Hook(const char* line) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  // A null line is stored as an empty string, so the list never holds a null.
  g_log_lines.emplace_back(line != nullptr ? line : "");
  return 0;
}

std::vector<std::string> LogCapture::Lines(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(g_log_mu);
  std::vector<std::string> out;
  for (const std::string& line : g_log_lines) {
    // An empty needle matches every line, so Lines() returns everything captured.
    if (needle.empty() || line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

CoreLoop::CoreLoop(bool open_dock) {
  // The thread is marked as core before the dock is opened on base_; with open_dock false the
  // bases exist but no dock is opened.
  HVTapDock::MarkCoreThread();
  base_ = event_base_new();
  dns_ = evdns_base_new(base_, 0);
  if (open_dock) HVTapDock::Open(base_, dns_, false);
}

CoreLoop::~CoreLoop() {
  // The dock is destroyed and the loop spun before the DNS and event bases are freed, so callbacks
  // left pending on base_ can still run.
  HVTapDock::Destroy();
  Spin();
  evdns_base_free(dns_, 0);
  event_base_free(base_);
  HVTapDock::UnmarkCoreThreadForTesting();
}

bool CoreLoop::RunUntil(const std::function<bool()>& cond, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    // On timeout cond is checked once more, so a condition met during the last slice still counts
    // as success.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    const timeval slice = {0, 5000};
    // Each pass schedules an exit 5 ms ahead and runs the loop; EVLOOP_NO_EXIT_ON_EMPTY keeps it
    // waiting until that exit even with no events pending, so cond is polled about every 5 ms.
    event_base_loopexit(base_, &slice);
    event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
  }
  return true;
}

void CoreLoop::Spin() {
  // Five non-blocking passes let callbacks that schedule more callbacks run a few rounds deep;
  // anything deeper stays pending.
  for (int i = 0; i < 5; ++i) event_base_loop(base_, EVLOOP_NONBLOCK);
}

bool RecordingTunnel::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  if (!relay) {
    // Outside relay mode the bytes are drained into app_data and the call returns false.
    std::string bytes(len, '\0');
    evbuffer_remove(input, bytes.data(), len);
    app_data += bytes;
    return false;
  }
  if (ctx->vpn_bev == nullptr) return true;
  evbuffer* out = bufferevent_get_output(ctx->vpn_bev);
  // Example: with app_stop_at 100 and 150 bytes already queued, input is left in place and true is
  // returned; with 60 queued and 50 arriving, all 50 are moved, 110 > 100, so true comes back
  // after the move.
  if (evbuffer_get_length(out) > app_stop_at) return true;
  // ul_bytes grows by len, while evbuffer_add_buffer moves everything in input.
  ctx->ul_bytes += len;
  evbuffer_add_buffer(out, input);
  return evbuffer_get_length(out) > app_stop_at;
}

void RecordingTunnel::OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  // In relay mode the whole remote input moves to the local output; without relay, or with no
  // local bufferevent, it is drained into vpn_data.
  if (relay && ctx->app_bev != nullptr) {
    evbuffer_add_buffer(bufferevent_get_output(ctx->app_bev), input);
    return;
  }
  std::string bytes(len, '\0');
  evbuffer_remove(input, bytes.data(), len);
  vpn_data += bytes;
}

void RecordingTunnel::OnTapVpnEvent(HV_TAP_CTX*, bufferevent*, short events) {
  vpn_events.push_back(events);
}

void RecordingTunnel::OnTapAppEvent(HV_TAP_CTX*, bufferevent*, short events) {
  app_events.push_back(events);
}

bool RecordingTunnel::OnTapVpnFailed(HV_TAP_CTX* ctx, int code) {
  failed_codes.push_back(code);
  // The canned answer is written only when it is set and a local side exists; the result is
  // whatever the test put in vpn_failed_result.
  if (!failed_answer.empty() && ctx->app_bev != nullptr) {
    bufferevent_write(ctx->app_bev, failed_answer.data(), failed_answer.size());
  }
  return vpn_failed_result;
}

void RecordingTunnel::OnTapDropped(HV_TAP_CTX*, uint8_t mode) {
  dropped_modes.push_back(mode);
}

void RecordingTunnel::OnTapDnsResolved(HV_TAP_CTX*, const sockaddr*, int addr_len, const char* ip,
                                       const char*) {
  ++resolved;
  resolved_len = addr_len;
  resolved_ip = ip != nullptr ? ip : "";
}

// Static so that tests can read the counts without a pointer to the instance the factory creates.
std::atomic<int> TestHub::opens{0};
std::atomic<int> TestHub::closes{0};
std::atomic<int> TestHub::accepts{0};
std::atomic<int> TestHub::inner_events{0};

bool TestHub::OnDelegateOpen(HVTapCtxManager*, event_base* event_base, evdns_base*) {
  // If Listen fails, open fails: the core port is not published and opens is not counted.
  if (!Listen(&listener, event_base, nullptr, this, "127.0.0.1", false, nullptr)) return false;
  g_hv_core_port.store(listener.port);
  ++opens;
  return true;
}

void TestHub::OnDelegateClose() {
  CloseListener(&listener);
  // Undoes OnDelegateOpen: the listener is closed and the published core port goes back to 0.
  g_hv_core_port.store(0);
  ++closes;
}

bool TestHub::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  // Counts reads, not connections; the whole input is then written back on the same connection.
  ++accepts;
  bufferevent_write_buffer(ctx->app_bev, input);
  return false;
}

void TestHub::OnInnerEvent(short what) {
  inner_events.store(what);
}

TestHubInstalled::TestHubInstalled() {
  // The factory makes a new TestHub on each call; the destructor clears the slot again.
  HVTapDock::SetHandlerFactory(HVDockSlot::kHub,
                               [] { return std::unique_ptr<HVTapDelegate>(new TestHub()); });
}

TestHubInstalled::~TestHubInstalled() {
  HVTapDock::SetHandlerFactory(HVDockSlot::kHub, nullptr);
}

SocketPair::SocketPair(int buffer_bytes) {
  // On failure both descriptors stay -1, so the destructor closes nothing and reads and writes
  // fail.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
  for (int fd : fds_) {
    // Small buffers make the kernel take little, so data backs up in the engine's buffered events;
    // non-blocking ends make ReadSome and WriteSome return at once.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

SocketPair::~SocketPair() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

std::string SocketPair::ReadSome(size_t max) {
  std::string out(max, '\0');
  // Always reads the test end, fds_[1]; a result of -1 (nothing ready) or 0 yields an empty
  // string.
  const ssize_t n = read(fds_[1], out.data(), max);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

size_t SocketPair::WriteSome(const std::string& data, size_t offset) {
  if (offset >= data.size()) return 0;
  // Example: with 10 bytes and offset 4 the last 6 are tried; a full socket gives 0, so callers
  // advance offset by the result and retry.
  const ssize_t n = write(fds_[1], data.data() + offset, data.size() - offset);
  return n > 0 ? size_t(n) : 0;
}

std::string Pattern(size_t n, int seed) {
  std::string out(n, '\0');
  // Deterministic bytes: i * 131 steps through all 256 values because 131 is odd, seed * 7 shifts
  // the start, and i / 251 adds one every 251 bytes so the pattern does not repeat every 256.
  // Example: seed 0 gives byte 131 at i = 1.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return out;
}

HV_PEER_ADDR PeerAddr(const char* ip, uint16_t port) {
  HV_PEER_ADDR p{};
  // A literal that does not parse fails the test without stopping it, and the port is still set on
  // a zeroed ip.
  EXPECT_NE(hv_ip_pton(ip, &p.ip), 0) << ip;
  p.port = port;
  return p;
}

}  // namespace hvtest
