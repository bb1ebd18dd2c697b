#pragma once
// The tunnel provider against a python3 stand-in for the core port (tests/helper_provider/
// fake_core.py): the control link's partner, the data channel's server and the recorder of the
// core command POST. The device is the recording fake unless a test brings its own system.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "helper/provider/hvx_utun_provider.h"
#include "tests/helper_netconfig/netconfig_fixture.h"
#include "tests/helper_provider/fake_tun_system.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_wire_text.h"

namespace hvtest {

// The port the client's control link had, as the helper is told it.
inline constexpr int64_t kClientPort = 4321;

inline std::vector<uint8_t> FrameOf(uint8_t version, const std::vector<uint8_t>& packet) {
  const auto n = static_cast<uint32_t>(packet.size() + 4);
  std::vector<uint8_t> out = {static_cast<uint8_t>(n >> 24),
                              static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n),
                              version,
                              0,
                              0,
                              0};
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

inline std::string HexOfBytes(const std::vector<uint8_t>& bytes) {
  return HexOf(std::string(bytes.begin(), bytes.end()));
}

class FakeCore {
 public:
  // port 0: one the system picks; uid >= 0: run as that user.
  explicit FakeCore(HVEventMainQueue& queue, int port = 0, int uid = -1)
      : queue_(queue), copy_(uid >= 0 ? ReadableCopy() : std::filesystem::path()),
        peer_(Args(port, uid, copy_)) {}
  ~FakeCore() {
    if (!copy_.empty()) std::filesystem::remove_all(copy_);
  }

  int port() const { return peer_.port(); }

  // Another user cannot be trusted to read the source tree (a home may be 0700): the stand-in
  // and its one module are copied into a folder everyone can read.
  static std::filesystem::path ReadableCopy() {
    char tmpl[] = "/tmp/hvx-fake-core-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return {};
    const std::filesystem::path dir = tmpl;
    const std::filesystem::path source = std::string(HV_SOURCE_DIR) + "/tests";
    std::filesystem::create_directories(dir / "helper_provider");
    std::filesystem::create_directories(dir / "support");
    std::filesystem::copy_file(source / "helper_provider" / "fake_core.py",
                               dir / "helper_provider" / "fake_core.py");
    std::filesystem::copy_file(source / "support" / "hv_peer_io.py",
                               dir / "support" / "hv_peer_io.py");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
    chmod(dir.c_str(), 0755);
    return dir;
  }

  static std::vector<std::string> Args(int port, int uid, const std::filesystem::path& copy) {
    std::vector<std::string> args = {
        "python3", std::string(HV_SOURCE_DIR) + "/tests/helper_provider/fake_core.py",
        std::to_string(port)};
    if (uid >= 0) {
      // The system's python: another user cannot reach a per-user installation.
      args[0] = "/usr/bin/python3";
      args[1] = (copy / "helper_provider" / "fake_core.py").string();
      const std::string id = std::to_string(uid);
      args.insert(args.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    return args;
  }

  // The next event of that kind (null when none came in time); events of other kinds stay.
  HVJSON Next(const std::string& kind, int timeout_ms = 5000) {
    HVJSON found;
    bool got = false;
    // The condition is asked more than once: once it took an event it must keep saying so.
    queue_.runUntil(
        [&] {
          if (got) return true;
          Pull();
          for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (hv_json_get_str(*it, "event") == kind) {
              found = *it;
              pending_.erase(it);
              got = true;
              return true;
            }
          }
          return false;
        },
        std::chrono::milliseconds(timeout_ms));
    return found;
  }
  // Whether an event of that kind came (without waiting).
  bool Seen(const std::string& kind) {
    Pull();
    for (const HVJSON& e : pending_) {
      if (hv_json_get_str(e, "event") == kind) return true;
    }
    return false;
  }
  // Runs a command line of the stand-in and waits until it is done.
  bool Command(const std::string& line) {
    if (!peer_.WriteLine(line)) return false;
    last_done_ = Next("done");
    return !last_done_.is_null();
  }
  // When the last "ctl" command began to be written, in the stand-in's monotonic seconds.
  double LastWriteTime() const { return hv_json_get_double(last_done_, "written"); }
  // A message of the client on the control link.
  bool Send(const HVJSON& message) { return SendText(hv_json_dump(message)); }
  bool SendText(const std::string& text) { return Command("ctl " + HexOf(LengthPrefixed(text))); }
  // The text of the helper's next control message ("" when none came).
  std::string Reply(int timeout_ms = 5000) {
    return hv_json_get_str(Next("ctl", timeout_ms), "text");
  }
  // The data channel's bytes from the core, in pieces that arrive 50 ms apart.
  bool Data(const std::vector<std::vector<uint8_t>>& pieces) {
    std::string line = "ptun";
    for (const auto& p : pieces) line += " " + HexOfBytes(p);
    return Command(line);
  }
  // The core's handshake reply frame.
  static std::vector<uint8_t> ReplyFrame(const HVJSON& reply) {
    const std::string text = LengthPrefixed(hv_json_dump(reply));
    return {text.begin(), text.end()};
  }

 private:
  void Pull() {
    std::string line;
    while (peer_.TryReadLine(&line)) {
      HVJSON event;
      std::string error;
      if (hv_json_parse_text(event, line, error)) pending_.push_back(event);
    }
  }

  HVEventMainQueue& queue_;
  std::filesystem::path copy_;  // the readable copy for another user; empty when none
  AcceptPeer peer_;
  std::deque<HVJSON> pending_;
  HVJSON last_done_;
};

// The memory store's test with its main queue run on demand.
class QueueStoreTest : public MemoryStoreTest {
 protected:
  bool RunUntil(const std::function<bool()>& cond, int timeout_ms = 5000) {
    return queue_->runUntil(cond, std::chrono::milliseconds(timeout_ms));
  }
  void RunFor(int ms) { queue_->runFor(std::chrono::milliseconds(ms)); }
};

// A provider joined to a fresh stand-in, over the recording device and the memory store.
class ProviderTest : public QueueStoreTest {
 protected:
  void SetUp() override {
    MemoryStoreTest::SetUp();
    ends_.clear();
    SeedPrimary(HVJSON::array({"192.0.2.53"}));
    system_ = std::make_shared<FakeTunSystem>(store_);
    Start(system_);
  }
  void TearDown() override {
    provider_.reset();
    core_.reset();
    MemoryStoreTest::TearDown();
  }

  void Start(std::shared_ptr<HVXTunSystem> system) {
    core_ = std::make_unique<FakeCore>(*queue_);
    ASSERT_GT(core_->port(), 0);
    provider_ = HVXUTUNProvider::create(
        [this](const std::string& reason) { ends_.push_back(reason); }, std::move(system));
    provider_->connectProxyPortPeerPort(core_->port(), kClientPort);
    pair_ = core_->Next("pair");
    ASSERT_FALSE(pair_.is_null());
  }

  static HVJSON StartRequest() {
    return {{"utun_cmd", "utun_start"},
            {"vpn_ip", "192.0.2.80"},
            {"vpn_host", "gw.example"},
            {"vpn_port", "8443"},
            {"vpn_username", "alice"},
            {"matchDomains", {""}},
            {"matchDomainsNoSearch", "0"},
            {"proxy_enabled", "NO"},
            {"system_dns", {"192.0.2.53"}},
            {"dns_global_enable", "1"},
            {"oem_name", "velmora"},
            {"route_includes", HVJSON::array()},
            {"route_excludes", HVJSON::array()}};
  }
  static HVJSON HandshakeReply() {
    return {{"errcode", 0},
            {"errmsg", ""},
            {"data",
             {{"ip", "203.0.113.2"},
              {"mask", "255.255.255.255"},
              {"dns", {"198.51.100.53"}},
              {"ipv4", "203.0.113.2"},
              {"route_includes4", {"198.51.100.0/24"}},
              {"route_excludes4", {"198.51.100.128/25"}},
              {"ipv6", "2001:db8:1::2"},
              {"route_includes6", {"2001:db8:100::/48"}},
              {"route_excludes6", HVJSON::array()}}}};
  }

  // "utun_start", the handshake and its reply (with what follows it); the helper's request.
  HVJSON Handshake(const HVJSON& request, const std::vector<std::vector<uint8_t>>& pieces) {
    if (!core_->Send(request)) return nullptr;
    const HVJSON ptun = core_->Next("ptun");
    if (ptun.is_null() || !core_->Data(pieces)) return nullptr;
    return ptun;
  }
  // The whole bring-up; the "utun_start" reply's text.
  std::string BringUp(const HVJSON& reply = HandshakeReply()) {
    if (Handshake(StartRequest(), {FakeCore::ReplyFrame(reply)}).is_null()) return "";
    return core_->Reply();
  }
  bool Ended() {
    return RunUntil([&] { return !ends_.empty(); });
  }

  std::shared_ptr<FakeTunSystem> system_;
  std::unique_ptr<FakeCore> core_;
  std::shared_ptr<HVXUTUNProvider> provider_;
  HVJSON pair_;
  std::vector<std::string> ends_;
};

}  // namespace hvtest
