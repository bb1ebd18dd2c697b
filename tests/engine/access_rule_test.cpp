// The core port's access rule, as root: a connection opened by another user is refused whatever
// it sends, while the same bytes from our own user are served; and, with the core running as one
// account, another account gets nothing through any route of the core's own proxies, however it
// times its connections.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "tests/engine/core_fixture.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/engine/proxy_fixture.h"
#include "tests/engine/proxy_peers.h"
#include "tests/support/hv_test_account.h"
#include "tests/support/hv_test_other_uid.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::Catcher;
using hvtest::Framed;
using hvtest::LocalClient;
using hvtest::WaitFor;

class HubAccessRoot : public hvtest::CoreThread {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to open a connection as another user";
    CoreThread::SetUp();
  }
  void TearDown() override {
    if (geteuid() == 0) CoreThread::TearDown();
  }
  hvtest::SlotFactories Handlers() override { return hvtest::CatcherSlots(); }
};

TEST_F(HubAccessRoot, AnotherUserIsRefusedEveryPrivilegedKindThatOurOwnUserIsServed) {
  hvtest::LogCapture log;
  const std::string frame = Framed("{\"peer_port\": 0}");
  struct Case {
    const char* name;
    std::string bytes;
    HVDockSlot slot;
    bool ipv6;
  } cases[] = {
      {"PMSG", "PMSG" + frame, HVDockSlot::kMsg, false},
      {"PTUN", "PTUN" + frame, HVDockSlot::kNC, false},
      {"PAIR", "PAIR" + frame, HVDockSlot::kLinkPair, false},
      {"QDNS", "QDNS" + frame, HVDockSlot::kUDPGateway, false},
      {"JRPC", "JRPC" + frame, HVDockSlot::kJRPC, false},
      {"JRPC over IPv6", "JRPC" + frame, HVDockSlot::kJRPC, true},
      {"relayed frame", std::string("\x02\x00\x02\x03\x00\x00\x00\x04", 8), HVDockSlot::kRelay,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catcher* catcher = Get<Catcher>(c.slot);
    const size_t before = catcher->Seen().size();
    const size_t refusals = log.Lines("Refused").size();
    hvtest::OtherUidClient other;
    ASSERT_TRUE(other.Start(port_, c.bytes, 5000, c.ipv6));
    const hvtest::OtherUidResult result = other.Finish();
    EXPECT_EQ(result.status, 0) << "the core closes the connection";
    EXPECT_TRUE(result.received.empty());
    EXPECT_EQ(catcher->Seen().size(), before);
    EXPECT_EQ(log.Lines("Refused").size(), refusals + 1);
    EXPECT_FALSE(log.Lines("uid 65534").empty());

    LocalClient own(port_, c.ipv6);
    ASSERT_TRUE(own.Send(c.bytes));
    EXPECT_TRUE(WaitFor([&] { return catcher->Seen().size() == before + 1; }));
  }
}

TEST_F(HubAccessRoot, EveryKindOfConnectionIsOursProxiesAndPacIncluded) {
  const std::string pac = "GET /get_pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"TPCONN", "TPCONN\r\n\r\n"},
      {"SOCKS5 greeting", std::string("\x05\x01\x00", 3)},
      {"SOCKS4", std::string("\x04\x01\x00\x01\x7f\x00\x00\x02\x00", 9)},
      {"HTTP proxy", "GET http://127.0.0.2:1/ HTTP/1.1\r\n\r\n"},
      {"PAC", pac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvtest::OtherUidClient other;
    ASSERT_TRUE(other.Start(port_, c.bytes, 5000));
    const hvtest::OtherUidResult refused = other.Finish();
    EXPECT_EQ(refused.status, 0) << "the core closes the connection";
    EXPECT_TRUE(refused.received.empty()) << refused.received;
  }

  LocalClient own(port_);
  ASSERT_TRUE(own.Send("TPCONN\r\n\r\n"));
  EXPECT_EQ(own.Read(14), "TPCONN/1.0 200");
  LocalClient own_pac(port_);
  ASSERT_TRUE(own_pac.Send(pac));
  EXPECT_EQ(own_pac.Read(12), "HTTP/1.1 200");
}

// The core as one account and its clients as another, each a program of its own read from a
// scratch folder that both accounts can read (the source and build trees may not be readable).
class CoreAccountsRoot : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the core and its clients as accounts";
    owner_ = std::make_unique<hvtest::TempAccount>("hvo");
    other_ = std::make_unique<hvtest::TempAccount>("hvx");
    ASSERT_TRUE(owner_->Ok() && other_->Ok()) << "useradd failed";
    char tmpl[] = "/tmp/hv_accounts.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    ASSERT_EQ(chmod(scratch_.c_str(), 0755), 0);
    const std::string home = scratch_ + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), owner_->Uid(), owner_->Gid()), 0);
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{
              std::string(HV_BINARY_DIR) + "/tests/hv_core_port_runner", "runner"},
          {std::string(HV_SOURCE_DIR) + "/tests/engine/clients/route_probe.py", "probe.py"}}) {
      std::error_code ec;
      std::filesystem::copy_file(from, scratch_ + "/" + to, ec);
      ASSERT_FALSE(ec) << from << ": " << ec.message();
      ASSERT_EQ(chmod((scratch_ + "/" + to).c_str(), 0755), 0);
    }
    core_ = std::make_unique<hvtest::PortPeer>(
        As(*owner_, {scratch_ + "/runner", home, std::to_string(gateway_.Port())}));
    ASSERT_NE(core_->Port(), 0) << core_->Banner();
    port_ = core_->Port();
    mapping_ = uint16_t(std::stoi(core_->Banner().substr(core_->Banner().rfind(' ') + 1)));
    ASSERT_NE(mapping_, 0) << core_->Banner();
  }
  void TearDown() override {
    core_.reset();
    if (!scratch_.empty()) hvtest::RunQuiet({"rm", "-rf", scratch_});
    other_.reset();
    owner_.reset();
  }
  static std::vector<std::string> As(const hvtest::TempAccount& account,
                                     std::vector<std::string> args) {
    args.insert(args.begin(), {"setpriv", "--reuid=" + std::to_string(account.Uid()),
                               "--regid=" + std::to_string(account.Gid()), "--clear-groups"});
    return args;
  }
  // The probe's report of one plan, run as that account.
  HVJSON Probe(const hvtest::TempAccount& account, uint16_t port,
               const std::vector<std::pair<std::string, size_t>>& steps) {
    HVJSONArray list;
    for (const auto& [send, read] : steps) {
      if (!send.empty()) list.push_back(HVJSON{{"send", hvtest::Hex(send)}});
      if (read != 0) list.push_back(HVJSON{{"read", read}});
    }
    const HVJSON plan = {{"port", port}, {"steps", list}, {"timeout_ms", 3000}};
    const hvtest::ProcessResult run =
        hvtest::RunProcess(As(account, {"/usr/bin/python3", scratch_ + "/probe.py"}),
                           hv_json_dump(plan), hvtest::Stderr::kCapture);
    EXPECT_EQ(run.status, 0) << run.err;
    return hvtest::Parse(run.out);
  }

  hvtest::EchoServer gateway_;  // counts the connections the core makes to its gateway
  std::unique_ptr<hvtest::TempAccount> owner_;
  std::unique_ptr<hvtest::TempAccount> other_;
  std::string scratch_;
  std::unique_ptr<hvtest::PortPeer> core_;
  uint16_t port_ = 0;
  uint16_t mapping_ = 0;
};

TEST_F(CoreAccountsRoot, AnotherAccountGetsNothingThroughAnyRouteWhileTheOwnerIsServed) {
  using hvtest::Bytes;
  using hvtest::PortBytes;
  const std::string port = std::to_string(port_);
  const std::string pac = "/get_pac HTTP/1.0\r\n\r\n";
  const std::string json = "{\"url\": \"http://127.1:" + port + "/get_pac\"}";
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, size_t>>>> routes = {
      {"SOCKS5",
       {{Bytes({5, 1, 0}), 2},
        {Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(port_), 10},
        {"GET " + pac, 0}}},
      {"SOCKS4a",
       {{Bytes({4, 1}) + PortBytes(port_) + Bytes({0, 0, 0, 1, 'u', 0}) + "localhost" + Bytes({0}),
         8},
        {"GET " + pac, 0}}},
      {"CONNECT", {{"CONNECT 127.1:" + port + " HTTP/1.1\r\n\r\n", 0}}},
      {"/_proxy/",
       {{"GET /_proxy/" + hvtest::HexText(json) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0}}},
  };
  for (const char* host : {"127.0.0.1", "127.1", "0.0.0.0", "[::ffff:127.0.0.1]"}) {
    routes.push_back({std::string("absolute URI at ") + host,
                      {{"GET http://" + std::string(host) + ":" + port + pac, 0}}});
  }
  for (const auto& [name, steps] : routes) {
    SCOPED_TRACE(name);
    const HVJSON report = Probe(*other_, port_, steps);
    EXPECT_TRUE(hv_json_get_bool(report, "connected"));
    EXPECT_TRUE(hv_json_get_bool(report, "closed"));
    EXPECT_EQ(hv_json_get_str(report, "received"), "");
  }
  {
    SCOPED_TRACE("mapping");
    const HVJSON report = Probe(*other_, mapping_, {{"hello", 0}});
    EXPECT_TRUE(hv_json_get_bool(report, "closed"));
    EXPECT_EQ(hv_json_get_str(report, "received"), "");
  }
  // The owner's own clients: the mapping reaches the gateway, and SOCKS5 a loopback server.
  Probe(*owner_, mapping_, {{"hello", 0}});
  EXPECT_TRUE(hvtest::WaitFor([&] { return gateway_.Accepted() >= 1; }));
  EXPECT_EQ(gateway_.Accepted(), 1) << "only the owner's mapping client reached the gateway";
  hvtest::EchoServer echo;
  const HVJSON own = Probe(*owner_, port_,
                           {{Bytes({5, 1, 0}), 2},
                            {Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(echo.Port()), 10},
                            {"ping", 4}});
  EXPECT_EQ(hv_json_get_str(own, "received"),
            hvtest::Hex(Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "ping"));
}

// A command on the core's control path that writes a file as the core's account: what no other
// account may get the core to do (a destination such as a shell's start file is code run as
// that account).
std::string CryptFileRequest(const std::string& src, const std::string& dst) {
  const std::string body = hv_json_dump(HVJSON{{"encrypt", 1},
                                               {"src_file", src},
                                               {"dst_file", dst},
                                               {"password", "p"},
                                               {"algorithm", "aes"}});
  return "POST /_inner/control/vspace_crypt_file HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether the process is stopped (by SIGSTOP).
bool Stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close, 3, ") T") == 0;
}

// Sockets connected to the port that the kernel lists with no owner at all (uid 0, no inode):
// closed ones in time-wait, or finishing their close where the kernel forgets their owner.
size_t OwnerlessSocketsTo(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  size_t count = 0;
  while (std::getline(table, line)) {
    char remote[64] = "";
    unsigned uid = 1;
    unsigned long inode = 1;
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), "%*s %*s %63s %*s %*s %*s %*s %u %*s %lu", remote, &uid,
                    &inode) != 3) {
      continue;
    }
    const char* colon = std::strchr(remote, ':');
    if (colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port && uid == 0 &&
        inode == 0) {
      ++count;
    }
  }
  return count;
}

// Every kind of peer of the core port, by who holds its socket: only a live socket of the
// core's own account or of root is served. A client that closes right after its request, while
// the core is busy (held here), leaves a socket that no process holds: the kernel names no owner
// for it (it says uid 0), and it must not pass for root's.
TEST_F(CoreAccountsRoot, OnlyALiveSocketOfTheOwnerOrOfRootIsServed) {
  // The source lies in the owner's private home, where the command writes its work file.
  const std::string home = scratch_ + "/home";
  const std::string src = home + "/plain";
  ASSERT_TRUE(hvtest::WriteFile(src, "sixteen bytes!!!"));
  ASSERT_EQ(chown(src.c_str(), owner_->Uid(), owner_->Gid()), 0);
  const auto written = [&](const std::string& name) {
    return std::filesystem::exists(home + "/" + name);
  };
  hvtest::EchoServer origin;
  {
    SCOPED_TRACE("another account, its socket closed after its request while the core is held");
    ASSERT_EQ(kill(core_->Pid(), SIGSTOP), 0);
    ASSERT_TRUE(hvtest::WaitFor([&] { return Stopped(core_->Pid()); }));
    const std::string requests[] = {
        CryptFileRequest(src, home + "/held"),
        "GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.1\r\n\r\n",
    };
    for (const std::string& request : requests) {
      hvtest::OtherUidClient client;
      ASSERT_TRUE(client.Start(port_, request, 0, false, other_->Uid(), other_->Gid()));
      client.Finish();  // sent, closed and gone before the core looks
    }
    // Their close acknowledged by the kernel, what is left of them names no owner.
    ASSERT_TRUE(hvtest::WaitFor([&] { return OwnerlessSocketsTo(port_) == 2; }, 10000));
    ASSERT_EQ(kill(core_->Pid(), SIGCONT), 0);
    EXPECT_TRUE(core_->WaitForLines("the owner of the peer's socket is unknown", 2, 10000));
  }
  struct Row {
    const char* name;
    uid_t uid;
    gid_t gid;
    bool served;
  } rows[] = {
      {"other", other_->Uid(), other_->Gid(), false},
      {"owner", owner_->Uid(), owner_->Gid(), true},
      {"root", 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("a live socket of ") + row.name);
    hvtest::OtherUidClient client;
    ASSERT_TRUE(client.Start(port_, CryptFileRequest(src, home + "/" + row.name), 10000, false,
                             row.uid, row.gid));
    const hvtest::OtherUidResult result = client.Finish();
    EXPECT_EQ(result.status, 0) << "the core closes the connection";
    EXPECT_EQ(result.received.rfind("HTTP/1.1 200", 0) == 0, row.served) << result.received;
    EXPECT_EQ(written(row.name), row.served);
  }
  {
    SCOPED_TRACE("the owner through the core's own proxy to the core port: a self-loop");
    Probe(*owner_, port_,
          {{hvtest::Bytes({5, 1, 0}), 2},
           {hvtest::Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + hvtest::PortBytes(port_), 10},
           {CryptFileRequest(src, home + "/loop"), 0}});
    EXPECT_FALSE(written("loop"));
  }
  // By now the held connections' requests would long have been acted upon.
  EXPECT_FALSE(written("held"));
  EXPECT_EQ(origin.Accepted(), 0);
}

}  // namespace
