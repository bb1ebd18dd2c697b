/*
 * Starts and tracks the proxy tests' destinations. PortPeer spawns a program and reads its output
 * until a complete line names a port, then keeps that pipe so WaitForLines can go on reading the
 * program's later output. HttpPeer runs http_peer.py through a PortPeer, with a temporary folder
 * for its records. EchoServer has one accept thread and one thread per connection, all watching a
 * shared stop flag that its destructor sets before joining them. LoopbackCertificate makes its
 * certificate and key with the openssl command once per process.
 */
#include "tests/engine/proxy_peers.h"

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/runtime/hv_json.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/support/hv_test_loopback.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {

namespace {

// The port a banner line names, or 0.
unsigned PortIn(const std::string& text) {
  unsigned port = 0;
  // The marks are tried in order, and the first whose following text starts with a number wins.
  // With "ACCEPT [::1]:4433\n", the colon search starts after the ']' and gives 4433; without
  // brackets rfind gives npos, npos + 1 wraps to 0, and the search starts at the beginning.
  for (const char* mark : {"PORT ", "ACCEPT ", " port "}) {
    const size_t at = text.find(mark);
    if (at == std::string::npos) continue;
    std::string rest = text.substr(at + strlen(mark));
    // An IPv6 address is in brackets: its port follows the closing one.
    const size_t colon = rest.find(':', rest.rfind(']', rest.find('\n')) + 1);
    // Only an ACCEPT line has a host before its port; after "PORT " the number comes directly.
    if (std::string(mark) == "ACCEPT " && colon != std::string::npos) rest = rest.substr(colon + 1);
    if (std::sscanf(rest.c_str(), "%u", &port) == 1) return port;
  }
  return 0;
}

std::string TempDir(const char* stem) {
  std::string templ = std::string("/tmp/") + stem + "_XXXXXX";
  // mkdtemp fills in the X's in place; an empty string means the folder could not be made.
  return mkdtemp(templ.data()) != nullptr ? templ : std::string();
}

}  // namespace

PortPeer::PortPeer(const std::vector<std::string>& args) {
  int out = -1;
  pid_ = Spawn(args, &out, Stderr::kDiscard, nullptr, true);
  if (pid_ <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads in 200 ms polls for up to 20 seconds, and stops early at end of file; a parsed value
  // outside 1..65535 is ignored, and reading goes on.
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out, buf, sizeof(buf));
    if (n <= 0) break;
    banner_.append(buf, size_t(n));
    // A whole line: the program may write the port and its line end separately.
    const unsigned port = banner_.find('\n') != std::string::npos ? PortIn(banner_) : 0;
    if (port > 0 && port <= 65535) port_ = static_cast<uint16_t>(port);
  }
  // Kept open while the program runs: a write to a closed pipe would end it.
  out_ = out;
}

bool PortPeer::WaitForLines(const std::string& needle, size_t count, int timeout_ms) {
  const auto found = [&] {
    size_t n = 0;
    // Counts matches that do not overlap, stepping past each one. output_ grows across calls, so
    // matches already seen by an earlier call count again.
    for (size_t at = output_.find(needle); at != std::string::npos;
         at = output_.find(needle, at + needle.size())) {
      ++n;
    }
    return n >= count;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!found()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{out_, POLLIN, 0};
    // On timeout, a poll failure or no pipe, returns whether enough matches came. Only output_ is
    // searched, never banner_.
    if (out_ < 0 || left.count() <= 0 || poll(&pfd, 1, int(left.count())) != 1) return found();
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) return found();
    output_.append(buf, size_t(n));
  }
  return true;
}

PortPeer::~PortPeer() {
  // Stops the program before closing the pipe, so it does not die writing to a closed reader while
  // still running.
  if (pid_ > 0) Stop(pid_, 1000);
  if (out_ >= 0) close(out_);
}

HttpPeer::HttpPeer(const std::string& cert, const std::string& key, const std::string& serve)
    : dir_(TempDir("hv_http_peer")) {
  std::vector<std::string> args = {
      "python3", "-u", std::string(HV_SOURCE_DIR) + "/tests/engine/clients/http_peer.py",
      "--records", dir_ + "/records.jsonl"};
  if (!cert.empty()) args.insert(args.end(), {"--tls", cert, key});
  if (!serve.empty()) args.insert(args.end(), {"--serve", serve});
  peer_ = std::make_unique<PortPeer>(args);
}

HttpPeer::~HttpPeer() {
  // Stops the program first, so it is no longer writing records when their folder is removed.
  peer_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<HVJSON> HttpPeer::Records() const {
  return HVTestGateway::ReadJsonLines(dir_ + "/records.jsonl");
}

std::string HttpPeer::Header(const HVJSON& record, const std::string& name, bool* present) {
  if (present != nullptr) *present = false;
  for (const HVJSON& pair : hv_json_get_arr(record, "headers")) {
    // Each header is expected as a two-string array; anything else is skipped.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      continue;
    }
    // Names compare without regard to case, and the first match is returned.
    if (strcasecmp(pair[0].get_ref<const std::string&>().c_str(), name.c_str()) != 0) continue;
    if (present != nullptr) *present = true;
    return pair[1].get_ref<const std::string&>();
  }
  return "";
}

EchoServer::EchoServer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  const socklen_t len = LoopbackAddress(false, 0, &ss);
  // On any failure port_ stays 0 and no thread starts.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 64) != 0) {
    return;
  }
  port_ = LocalPortOf(fd_);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 50 ms poll bounds how long the thread takes to see stop_ being set.
      if (poll(&pfd, 1, 50) <= 0) continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      accepted_.fetch_add(1);
      // Only this thread adds to workers_. The destructor joins it before walking the vector, so
      // the vector never changes while it is being walked.
      workers_.emplace_back([this, conn] {
        char buf[65536];
        while (!stop_.load()) {
          pollfd cp{conn, POLLIN, 0};
          if (poll(&cp, 1, 50) <= 0) continue;
          const ssize_t n = recv(conn, buf, sizeof(buf), 0);
          if (n <= 0) break;
          // MSG_NOSIGNAL turns a closed client into an error instead of SIGPIPE; a short send also
          // ends the connection.
          if (send(conn, buf, size_t(n), MSG_NOSIGNAL) != n) break;
        }
        close(conn);
      });
    }
  });
}

EchoServer::~EchoServer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  for (std::thread& worker : workers_) worker.join();
  if (fd_ >= 0) close(fd_);
}

const SelfSigned& LoopbackCertificate() {
  static const SelfSigned made = [] {
    SelfSigned out;
    // The folder goes when the process ends.
    static const struct Folder {
      std::string path = TempDir("hv_self_signed");
      ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } folder;
    const std::string& dir = folder.path;
    out.cert = dir + "/cert.pem";
    out.key = dir + "/key.pem";
    RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", out.key,
              "-out", out.cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
              "subjectAltName=IP:127.0.0.1"});
    out.fingerprint = HVTestGateway::OpensslFingerprint(out.cert);
    return out;
  }();
  return made;
}

std::string PeerPattern(size_t n) {
  std::string out(n, '\0');
  // The values run 0..250 and repeat, so out[251] is 0 and out[252] is 1.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

}  // namespace hvtest
