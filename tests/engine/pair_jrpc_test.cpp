// Pairing and the JSON-RPC link through the core port: two endpoints spliced into one pipe
// (handshakes whole, split and followed by data), refusals, and one JSON-RPC request per
// connection answered by the command interpreter.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/tunnel/hv_tap_framing.h"
#include "core/engine/tunnel/hv_tap_link_pair.h"
#include "core/engine/tunnel/hv_tap_pair_link_ex.h"
#include "core/runtime/hv_json.h"
#include "tests/engine/core_fixture.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::Framed;
using hvtest::LocalClient;
using hvtest::Parse;
using hvtest::WaitFor;

// Wraps the handshake JSON in a frame tagged "PAIR", the form in which every pairing connection
// here begins.
std::string Handshake(const std::string& json) {
  return Framed("PAIR", json);
}

// Each client connects to port_, the core port, and core state is read only inside OnCore.
class PairIntegration : public hvtest::CoreThread {
 protected:
  // The stage of the live context of a local port (0 when there is none).
  uint8_t StageOf(uint16_t port) {
    // Stays 0 when no context exists for the port, so a caller can wait for a context to disappear
    // by waiting for 0.
    uint8_t stage = 0;
    OnCore([&] {
      // The lookup is keyed by the client's own local port, the same number a second endpoint
      // later names as its peer_port.
      HV_TAP_CTX* ctx = HVTapDock::Instance()->CtxMgr().GetTap(0, port, false);
      stage = ctx != nullptr ? ctx->stage : 0;
    });
    return stage;
  }
  // Connects a first endpoint and waits until it is waiting.
  void Wait(LocalClient& first, const std::string& timeout = "\"5\"") {
    // The timeout is pasted in unquoted, so callers pass it already in JSON form: "\"5\"" for
    // text, 10 for a number, null for none.
    ASSERT_TRUE(first.Send(Handshake(R"({"name": "first", "timeout": )" + timeout + "}")));
    // Sending alone does not mean the core has parsed the handshake, and a second endpoint can
    // join only once the first is in this stage.
    ASSERT_TRUE(WaitFor([&] { return StageOf(first.LocalPort()) == HV_TAP_PAIR_WAITING; }));
  }
  static std::string Second(uint16_t peer, bool as_text = false) {
    // With as_text the port goes in as a JSON string. For example, peer 40000 gives "peer_port":
    // "40000" instead of 40000, so both forms are exercised.
    const std::string port = std::to_string(peer);
    return Handshake(R"({"name": "second", "peer_port": )" + (as_text ? "\"" + port + "\"" : port) +
                     "}");
  }
};

TEST_F(PairIntegration, TwoEndpointsBecomeOnePipeBothWays) {
  // Each case varies how the timeout and the peer port are written. Every case must still end in a
  // working splice.
  struct Case {
    const char* name;
    std::string timeout;
    bool port_as_text;
  } cases[] = {{"timeout as text, port as number", "\"10\"", false},
               {"timeout as number, port as text", "10", true},
               {"no timeout", "null", false}};
  // Fresh clients per case. Each pair is closed by the end of its iteration before the next one
  // starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalClient first(port_);
    Wait(first, c.timeout);
    LocalClient second(port_);
    ASSERT_TRUE(second.Send(Second(first.LocalPort(), c.port_as_text)));
    // The first endpoint's context turns spliced once the second names its port.
    ASSERT_TRUE(WaitFor([&] { return StageOf(first.LocalPort()) == HV_TAP_PAIR_SPLICED; }));
    // The ping is not answered by the core. It crosses the splice untouched, so the second end
    // reads exactly these bytes.
    const std::string ping = Framed(R"({"method": "utun_ping"})");
    ASSERT_TRUE(first.Send(ping));
    EXPECT_EQ(second.Read(ping.size()), ping);
    // Large enough to take many socket reads, so the relay must carry it in pieces with nothing
    // lost or reordered.
    const std::string big = hvtest::Pattern(300000, 3);
    ASSERT_TRUE(second.Send(big));
    EXPECT_EQ(first.Read(big.size()), big);
    // One end closing ends the other.
    second.Close();
    EXPECT_TRUE(first.WaitClosed());
  }
}

TEST_F(PairIntegration, AHandshakeAsLongAsItsBoundIsTaken) {
  // The name is padded so the whole JSON is exactly the bound. The prefix length is subtracted,
  // and 2 more for the closing quote and brace that follow.
  std::string json = R"({"timeout": "5", "name": ")";
  json += std::string(HV_TAP_PAIR_HANDSHAKE_MAX - json.size() - 2, 'n') + "\"}";
  ASSERT_EQ(json.size(), HV_TAP_PAIR_HANDSHAKE_MAX);
  LocalClient first(port_);
  ASSERT_TRUE(first.Send(Handshake(json)));
  // A handshake of exactly HV_TAP_PAIR_HANDSHAKE_MAX bytes is still accepted.
  EXPECT_TRUE(WaitFor([&] { return StageOf(first.LocalPort()) == HV_TAP_PAIR_WAITING; }));
}

TEST_F(PairIntegration, BytesThatCameEarlyCrossAtTheSplice) {
  // The first endpoint speaks while it waits; the second sends its first frame together with
  // its handshake; the second's handshake arrives split.
  LocalClient first(port_);
  Wait(first);
  // Sent while the first endpoint is waiting. The core must hold it and hand it to the second
  // endpoint once they are spliced.
  const std::string early = Framed(R"({"method": "utun_start"})");
  ASSERT_TRUE(first.Send(early));
  LocalClient second(port_);
  const std::string handshake = Second(first.LocalPort());
  const std::string reply = Framed(R"({"result": 0})");
  // Twelve bytes are only part of the handshake frame.
  ASSERT_TRUE(second.Send(handshake.substr(0, 12)));
  EXPECT_EQ(StageOf(second.LocalPort()), 0) << "nothing is taken before the handshake is whole";
  // The rest of the handshake and the first data frame arrive in one write. The data part must not
  // be read as handshake.
  ASSERT_TRUE(second.Send(handshake.substr(12) + reply));
  EXPECT_EQ(first.Read(reply.size()), reply);
  // The bytes the first endpoint sent while waiting reach the second after the splice.
  EXPECT_EQ(second.Read(early.size()), early);
}

TEST_F(PairIntegration, ASecondEndpointJoinsOnlyAWaitingFirstOne) {
  hvtest::LogCapture log;
  // A port whose connection is gone.
  uint16_t gone = 0;
  {
    LocalClient first(port_);
    Wait(first);
    // Only the port is kept. The client's destructor at the end of the block closes the
    // connection.
    gone = first.LocalPort();
  }
  // Waits until the context is gone, so the late endpoint names a port with nothing behind it.
  ASSERT_TRUE(WaitFor([&] { return StageOf(gone) == 0; }));
  LocalClient late(port_);
  ASSERT_TRUE(late.Send(Second(gone)));
  // A second endpoint naming no waiting endpoint is closed, and the refusal is logged.
  EXPECT_TRUE(late.WaitClosed());
  EXPECT_TRUE(log.Contains("[pair]non-matches"));

  // A live connection that is no waiting endpoint: a JSON-RPC client, and a spliced pair.
  LocalClient rpc(port_);
  // The explicit length keeps the trailing NUL byte, which the C-string constructor would drop.
  ASSERT_TRUE(rpc.Send(std::string("JRPC\0", 5)));
  LocalClient first(port_);
  Wait(first);
  LocalClient second(port_);
  ASSERT_TRUE(second.Send(Second(first.LocalPort())));
  ASSERT_TRUE(WaitFor([&] { return StageOf(first.LocalPort()) == HV_TAP_PAIR_SPLICED; }));
  // One target is a JSON-RPC connection and the other an already spliced endpoint. Neither is
  // waiting, so each intruder is closed.
  for (uint16_t target : {rpc.LocalPort(), first.LocalPort()}) {
    LocalClient intruder(port_);
    ASSERT_TRUE(intruder.Send(Second(target)));
    EXPECT_TRUE(intruder.WaitClosed());
  }
  // The pair is untouched.
  ASSERT_TRUE(first.Send("still"));
  // Five is the length of "still". The spliced pair still relays after both intrusions.
  EXPECT_EQ(second.Read(5), "still");
}

TEST_F(PairIntegration, TheLinkClientJoinsAWaitingEndpointAndSpeaksJsonRpc) {
  LocalClient first(port_);
  Wait(first);
  std::mutex mu;
  std::vector<std::string> methods;
  std::vector<int> events;
  // The first callback collects events and the second collects request methods. A false return
  // from the second ("bye") refuses the request. Both lock mu because the test reads their vectors
  // from this thread.
  HVPairLinkEx link(
      "test",
      [&](int event) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(event);
      },
      [&](const HVJSON& request) {
        std::lock_guard<std::mutex> lock(mu);
        methods.push_back(hv_json_get_str(request, "method"));
        return methods.back() != "bye";
      });
  // Send fails while the link has not been started.
  EXPECT_FALSE(link.Send("early", nullptr)) << "nothing is sent before a link";
  link.Start(port_, first.LocalPort());
  ASSERT_TRUE(WaitFor([&] { return StageOf(first.LocalPort()) == HV_TAP_PAIR_SPLICED; }));
  // The core side splicing and the link reporting kLinked are separate steps, so both are awaited.
  ASSERT_TRUE(WaitFor([&] { return link.State() == HVPairLinkEx::kLinked; }));
  // A repeated Start while linked must open nothing new. The frames that follow still come only
  // through the existing link.
  link.Start(port_, first.LocalPort());  // no second connection while linked

  // Pings and malformed frames are dropped; requests reach the callback in order.
  ASSERT_TRUE(first.Send(Framed(R"({"method": "utun_ping"})") + Framed("not json") +
                         Framed(R"({"jsonrpc": "2.0", "method": "one", "id": 1})") +
                         Framed(R"({"jsonrpc": "2.0", "method": "two", "id": 2})")));
  // Wait under the lock, because the callback appends from another thread.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return methods.size() == 2;
  }));
  // The ping and the malformed frame never reach the callback. Only the two requests do, in order.
  EXPECT_EQ(methods, (std::vector<std::string>{"one", "two"}));

  const HVJSON result = {{"ok", 1}};
  // A result object with code 0 yields a frame with "result" and no "error".
  ASSERT_TRUE(link.Send("one", &result, 0, nullptr, true));
  EXPECT_EQ(Parse(first.ReadFrame()),
            HVJSON::parse(R"({"jsonrpc": "2.0", "method": "one", "result": {"ok": 1}})"));
  // A nonzero code with a message yields an "error" object and no "result".
  ASSERT_TRUE(link.Send("two", nullptr, -32601, "Method not found"));
  EXPECT_EQ(Parse(first.ReadFrame()), HVJSON::parse(R"({"jsonrpc": "2.0", "method": "two",
                              "error": {"code": -32601, "message": "Method not found"}})"));
  // Stored params appear as "params" in later sends, even for a send with no result.
  link.SetParam("user", "alice");
  ASSERT_TRUE(link.Send("notify", nullptr));
  EXPECT_EQ(
      Parse(first.ReadFrame()),
      HVJSON::parse(R"({"jsonrpc": "2.0", "method": "notify", "params": {"user": "alice"}})"));

  // A request the callback refuses ends the link, and the endpoint with it.
  ASSERT_TRUE(first.Send(Framed(R"({"method": "bye"})")));
  // Refusing "bye" closes the endpoint's connection and moves the link to kClosed.
  EXPECT_TRUE(first.WaitClosed());
  ASSERT_TRUE(WaitFor([&] { return link.State() == HVPairLinkEx::kClosed; }));
  link.Close();
  std::lock_guard<std::mutex> lock(mu);
  // Exactly two events were reported, in this order.
  EXPECT_EQ(events, (std::vector<int>{1, 2}));
}

class JsonRpcIntegration : public hvtest::CoreThread {};

TEST_F(JsonRpcIntegration, OneRequestPerConnectionIsAnswered) {
  // The method is unknown to the interpreter, so every answer is a method-not-found error echoing
  // the id.
  const std::string request = R"({"jsonrpc": "2.0", "method": "no_such_command", "id": 7})";
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"whole", {"JRPC" + Framed(request)}},
      {"in pieces",
       {"JRPC", Framed(request).substr(0, 3), Framed(request).substr(3, 20),
        Framed(request).substr(23)}},
      {"two back to back", {"JRPC" + Framed(request) + Framed(request)}},
  };
  // Every case expects one answer. The pieces case splits inside the frame at 3 and 23 bytes,
  // after "JRPC" went alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalClient client(port_);
    for (const std::string& write : c.writes) ASSERT_TRUE(client.Send(write));
    HVJSON answer;
    std::string error;
    hv_json_parse_text(answer, client.ReadFrame(), error);
    EXPECT_EQ(hv_json_get_str(answer, "jsonrpc"), "2.0");
    EXPECT_EQ(hv_json_get_str(answer, "method"), "no_such_command");
    EXPECT_EQ(hv_json_get_int(answer, "id"), 7);
    const HVJSON& failure = hv_json_get_obj(answer, "error");
    // The same code appears both in the error object and as errcode inside the result.
    EXPECT_EQ(hv_json_get_str(failure, "code"), "-32601");
    EXPECT_EQ(hv_json_get_str(failure, "message"), "Method not found");
    EXPECT_EQ(hv_json_get_str(hv_json_get_obj(answer, "result"), "errcode"), "-32601");
    // Of the single-write cases, only the back-to-back one holds two frames, and this length test
    // separates it from "whole".
    if (c.writes.size() == 1 && c.writes[0].size() > request.size() + 8) {
      // The second request is never answered; the connection ends 10 s after the answer.
      std::string rest;
      // 15000 ms covers the 10 s close with margin. An empty rest proves the second request got no
      // answer.
      EXPECT_TRUE(client.WaitClosed(15000, &rest));
      EXPECT_TRUE(rest.empty());
    }
  }
}

TEST_F(JsonRpcIntegration, RequestsThatCannotBeServedAreClosedWithoutAnswer) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not JSON", "JRPC" + Framed("{\"method\": ")},
      {"longer than the bound", "JRPC" + std::string("\x00\x40\x00\x01{", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(c.bytes));
    std::string rest;
    // Both cases are closed with nothing written back.
    EXPECT_TRUE(client.WaitClosed(5000, &rest));
    EXPECT_TRUE(rest.empty());
  }
}

}  // namespace
