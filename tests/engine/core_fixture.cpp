/*
 * Gives integration tests a core running on its own thread, plus the handlers and client they use
 * to probe it. The recording handlers run on the core thread and fill vectors under their own
 * mutex. The test thread reads those records through accessors that return copies. CoreThread
 * configures settings, installs the default handler factories and then the test's replacements,
 * starts the core and waits for the dock; TearDown undoes this in reverse order. LocalClient is a
 * blocking socket whose reads stop at a deadline. Framed builds the length-prefixed frames that
 * ReadFrame decodes.
 */
#include "tests/engine/core_fixture.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session_nc.h"
#include "core/engine/tunnel/hv_tap_udp_gateway.h"
#include "core/net/hv_http_msg.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/support/hv_dock_open.h"
#include "tests/support/hv_test_loopback.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {

namespace {

// Drains the whole buffer into one string; an empty buffer yields an empty string.
std::string Take(evbuffer* input) {
  std::string bytes(evbuffer_get_length(input), '\0');
  evbuffer_remove(input, bytes.data(), bytes.size());
  return bytes;
}

// Flushing pushes the bytes out at once, so they are queued before AnswerAndClose drops the
// context.
void Answer(HV_TAP_CTX* ctx, const std::string& text) {
  bufferevent_write(ctx->app_bev, text.data(), text.size());
  bufferevent_flush(ctx->app_bev, EV_WRITE, BEV_FLUSH);
}

// The reply goes out, then the connection ends.
void AnswerAndClose(HVTapDelegate* self, HV_TAP_CTX* ctx, const std::string& text) {
  Answer(ctx, text);
  self->ctxmgr->DropTapGraceful(ctx, 0);
}

// The tag is a template argument, so each slot gets a plain function pointer with no captured
// state.
template <const char* kName>
std::unique_ptr<HVTapDelegate> MakeCatcher() {
  return std::make_unique<Catcher>(kName);
}
constexpr char kNC[] = "nc";
constexpr char kMsg[] = "msg";
constexpr char kPair[] = "pair";
constexpr char kQdns[] = "qdns";
constexpr char kJrpc[] = "jrpc";
constexpr char kRelay[] = "relay";

}  // namespace

// Six slots, each with its own tag; the UDP gateway slot is tagged "qdns".
SlotFactories CatcherSlots() {
  return {
      {HVDockSlot::kNC, &MakeCatcher<kNC>},         {HVDockSlot::kMsg, &MakeCatcher<kMsg>},
      {HVDockSlot::kLinkPair, &MakeCatcher<kPair>}, {HVDockSlot::kUDPGateway, &MakeCatcher<kQdns>},
      {HVDockSlot::kJRPC, &MakeCatcher<kJrpc>},     {HVDockSlot::kRelay, &MakeCatcher<kRelay>}};
}

// The first read of a context records its mode, tag, flags and auth setting as they are at that
// moment. Later reads only append. For example, offers of 3 and then 5 bytes give offers {3, 5}
// and 8 bytes in total. All input is consumed every time.
bool Catcher::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(ctx);
  if (it == index_.end()) {
    // The map keeps an index rather than a pointer, because growing seen_ may move its elements.
    it = index_.emplace(ctx, seen_.size()).first;
    seen_.emplace_back();
    seen_.back().mode = ctx->mode;
    seen_.back().msgtag = ctx->msgtag;
    seen_.back().flags = ctx->flags;
    seen_.back().no_proxy_auth = ctx->no_proxy_auth;
  }
  Caught& caught = seen_[it->second];
  caught.offers.push_back(len);
  caught.bytes += Take(input);
  return false;
}

// Contexts never seen are ignored. After the erase, a context reusing this address starts a new
// Caught entry instead of appending to the old one.
void Catcher::OnTapDropped(HV_TAP_CTX* ctx, uint8_t) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(ctx);
  if (it == index_.end()) return;
  seen_[it->second].dropped = true;
  index_.erase(it);  // the slot may serve another connection later
}

// A copy taken under the lock, so the test thread reads a stable snapshot while the core keeps
// recording.
std::vector<Caught> Catcher::Seen() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

// The method is 0 when no HTTP request was parsed, and a null host is recorded as "". CONNECT and
// SOCKS clients get the proxy's success reply, and the connection stays open for the request that
// follows. Any other request is drained and answered with the stub reply, after which the
// connection closes.
bool ProxyCatcher::Take(HV_TAP_CTX* ctx, const char* host, uint16_t port, uint32_t svcid) {
  const int method = ctx->http_request != nullptr ? ctx->http_request->method_code : 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    targets_.push_back({host != nullptr ? host : "", port, svcid, method, hv_tap_ctx_bypass(ctx)});
  }
  if (method == HV_HTTP_METHOD_CONNECT || method == HV_HTTP_METHOD_SOCKS4 ||
      method == HV_HTTP_METHOD_SOCKS5) {
    hv_http_proxy_reply(bufferevent_get_output(ctx->app_bev), ctx->http_request, false);
    bufferevent_flush(ctx->app_bev, EV_WRITE, BEV_FLUSH);
    return true;
  }
  // A request that carries its head is answered as its destination would.
  evbuffer_drain(bufferevent_get_input(ctx->app_bev),
                 evbuffer_get_length(bufferevent_get_input(ctx->app_bev)));
  // Content-Length 4 matches the four bytes of "stub".
  AnswerAndClose(this, ctx, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nstub");
  return true;
}

bool ProxyCatcher::ConnectRemote(HV_TAP_CTX* ctx, const char* host, uint16_t port, uint32_t svcid) {
  return Take(ctx, host, port, svcid);
}

bool ProxyCatcher::ConnectHost(HV_TAP_CTX* ctx, const char* host, uint16_t port,
                               const HV_PEER_ADDR*, uint32_t svcid) {
  return Take(ctx, host, port, svcid);
}

// Answers only when the bytes taken in this read contain a complete head, ending with a blank
// line.
bool ProxyCatcher::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  // The request that follows a tunnel's set-up.
  const std::string request = hvtest::Take(input);
  if (request.find("\r\n\r\n") != std::string::npos) {
    AnswerAndClose(this, ctx, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nstub");
  }
  return false;
}

std::vector<ProxyCatcher::Target> ProxyCatcher::Targets() {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

// Returning false with the input left in place waits for more bytes until the head is complete. An
// input starting with "\r\n" has no headers at all.
bool HttpdCatcher::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  // The request line is gone: the head ends at a blank line, which may be the first line.
  char first[2] = {};
  evbuffer_copyout(input, first, sizeof(first));
  const bool no_headers = first[0] == '\r' && first[1] == '\n';
  // evbuffer_search reports pos -1 when the terminator is absent.
  if (!no_headers && evbuffer_search(input, "\r\n\r\n", 4, nullptr).pos < 0) return false;
  const std::string head = hvtest::Take(input);
  const HV_HTTP_REQUEST* request = ctx->http_request;
  const std::string path = request != nullptr && request->path != nullptr ? request->path : "";
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({path, request != nullptr && request->host ? request->host : "",
                         request != nullptr ? request->port : uint16_t(0), ctx->flags, ctx->mode});
  }
  std::string body = "ok";
  const std::string control = "/_inner/control/";
  if (path.compare(0, control.size(), control) == 0) {
    // The body follows the head in the same read in every test that sends one.
    const size_t at = no_headers ? 0 : head.find("\r\n\r\n") + 2;
    const std::string params = head.substr(at + 2);
    // The command's output replaces "ok" as the response body.
    HVCmdParser::Execute(body, path.substr(control.size()).c_str(), params.c_str());
  }
  AnswerAndClose(this, ctx,
                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
  return false;
}

std::vector<HttpdCatcher::Request> HttpdCatcher::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Resolvers point at loopback addresses, and system resolvers are reported as none. Every slot is
// first reset to its default factory, so a previous test's replacements cannot carry over. Only
// then are this test's Handlers installed.
void CoreThread::SetUp() {
  char templ[] = "/tmp/hv_core_XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  scratch_ = templ;
  HVSettings::SetString(kHVSettingDockFallbackResolvers, "127.0.0.71");
  HVSettings::SetString(kHVSettingPublicResolver, "127.0.0.72");
  HVSettings::SetString(kHVSettingPrivateDir, scratch_);
  HVTapDock::SetSystemResolversForTesting([] { return std::string(); });
  std::array<HVTapDock::HandlerFactory, kHVDockSlotCount> defaults;
  hv_tap_dock_default_factories(defaults);
  for (size_t i = 0; i < kHVDockSlotCount; ++i) {
    HVTapDock::SetHandlerFactory(static_cast<HVDockSlot>(i), defaults[i]);
  }
  for (const auto& [slot, factory] : Handlers()) HVTapDock::SetHandlerFactory(slot, factory);
  Resume();
}

// Also used to restart the core after a stop. The port is read only once the dock has opened.
void CoreThread::Resume() {
  ASSERT_EQ(0, HVExeCmd("core_resume", nullptr, nullptr, 0));
  ASSERT_TRUE(hvtest::WaitDockOpened());
  port_ = static_cast<uint16_t>(HVGetPort(nullptr, 0));
  ASSERT_NE(port_, 0);
}

// The run loop is freed before the factories are restored and the settings and scratch folder are
// removed.
void CoreThread::TearDown() {
  hv_run_loop_free();
  std::array<HVTapDock::HandlerFactory, kHVDockSlotCount> defaults;
  hv_tap_dock_default_factories(defaults);
  for (size_t i = 0; i < kHVDockSlotCount; ++i) {
    HVTapDock::SetHandlerFactory(static_cast<HVDockSlot>(i), defaults[i]);
  }
  HVTapDock::SetSystemResolversForTesting(nullptr);
  HVSettings::Remove(kHVSettingDockFallbackResolvers);
  HVSettings::Remove(kHVSettingPrivateDir);
  hv_ssl_cleanup();  // the server key of the scratch folder goes with it
  std::error_code ec;
  std::filesystem::remove_all(scratch_, ec);
}

// The task captures these locals by reference. The caller waits up to 10 s for the task to finish.
void CoreThread::OnCore(const std::function<void()>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const bool posted = HVTapDock::PostTask(
      [&] {
        fn();
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_all();
      },
      true);
  ASSERT_TRUE(posted);
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
}

// If the connect fails the socket is closed, so connected() reports false.
LocalClient::LocalClient(uint16_t port, bool ipv6) {
  fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  const socklen_t len = LoopbackAddress(ipv6, port, &ss);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) Close();
}

LocalClient::~LocalClient() {
  Close();
}

void LocalClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

uint16_t LocalClient::LocalPort() const {
  return LocalPortOf(fd_);
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a false return instead of
// SIGPIPE.
bool LocalClient::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Each recv asks for at most the bytes still missing, so later bytes stay in the socket for the
// next call. Poll timeouts and errors just retry until the deadline.
std::string LocalClient::Read(size_t n, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, int(left)) <= 0) continue;
    char buf[65536];
    const ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

// For example, a head of 00 00 00 05 reads 5 more bytes. A zero-length frame also returns "",
// which looks the same as no frame.
std::string LocalClient::ReadFrame(int timeout_ms) {
  const std::string head = Read(4, timeout_ms);
  if (head.size() != 4) return "";
  const uint32_t n = hv_be32_get(reinterpret_cast<const uint8_t*>(head.data()));
  return Read(n, timeout_ms);
}

// A recv of 0 or an error both count as the peer having closed.
bool LocalClient::WaitClosed(int timeout_ms, std::string* rest) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, int(left)) <= 0) continue;
    char buf[4096];
    const ssize_t got = recv(fd_, buf, sizeof(buf), 0);
    if (got <= 0) return true;
    if (rest != nullptr) rest->append(buf, size_t(got));
  }
}

void LocalClient::ShutdownWrite() {
  shutdown(fd_, SHUT_WR);
}

// For example, "abc" becomes 00 00 00 03 followed by "abc".
std::string Framed(const std::string& body) {
  uint8_t head[4];
  hv_be32_put(head, static_cast<uint32_t>(body.size()));
  return std::string(reinterpret_cast<char*>(head), 4) + body;
}

// The magic goes before the length and is not counted in it.
std::string Framed(const char* magic, const std::string& body) {
  return std::string(magic) + Framed(body);
}

}  // namespace hvtest
