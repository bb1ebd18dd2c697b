// Raw gateway requests: the reply handling as a table, then whole exchanges with a python3 peer
// standing where the core port would be (frames read with struct, replies split, held open,
// stalled or cut), the dynamic-code frame, and cancel against running and waiting requests.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/broker/gateway/hv_broker_request.h"
#include "client/broker/gateway/hv_client_socket.h"
#include "client/broker/gateway/hv_portal_broker.h"
#include "tests/net/http_test_peer.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_main_queue_test.h"
#include "tests/support/hv_peer_lines.h"
#include "tests/support/hv_wire_text.h"

namespace {

using Bytes = HVBrokerRequest::Bytes;

// Builds gateway reply frames by hand and checks how HVBrokerRequest turns them into results and
// errors. Frames are big-endian words: a tag, a body length, a result word, and optionally a
// length-prefixed string padded to four bytes. The pure reply parsers are tested as tables first.
// Whole exchanges then run against a python3 peer on a local port, which reports each frame it
// reads as a JSON line and is told by command lines how to answer. The completions record their
// calls in Heard, because they run on the request's own queue rather than the main thread.
std::string Be32(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

// A reply frame: tag, length, result word and, when given, one string item.
std::string Reply(uint32_t result, const std::optional<std::string>& text = std::nullopt,
                  uint32_t tag = HVBrokerRequest::kTagSSOTicket) {
  // The body always starts with the result word; the header's length counts only the body.
  std::string body = Be32(result);
  if (text.has_value()) {
    body += Be32(static_cast<uint32_t>(text->size())) + *text;
    // Pads the text to a 4-byte boundary: a 5-byte text gets (4 - 1) % 4 = 3 zero bytes, and a
    // 4-byte text gets none.
    body += std::string((4 - text->size() % 4) % 4, '\0');
  }
  // With no text, Reply(0) is exactly 12 bytes: tag 4, length 4 (value 4), result 4.
  return Be32(tag) + Be32(static_cast<uint32_t>(body.size())) + body;
}

Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

HVJSON Json(const std::string& text) {
  HVJSON json;
  std::string error;
  // The parse error is ignored, so a bad expectation text yields whatever hv_json_parse left in
  // json.
  hv_json_parse(json, text.c_str(), error);
  return json;
}

TEST(BrokerRequestReplyTest, TicketRepliesAsATable) {
  struct Case {
    const char* what;
    std::optional<std::string> reply;
    std::optional<std::string> json;  // the result expected, as JSON text
    std::optional<int64_t> code;      // the error's code, none without an error
    std::optional<std::string> description;
  } cases[] = {
      {"retCode 1000 as a number", Reply(0, R"({"retCode": 1000, "url": "https://a/b"})"),
       R"({"retCode": 1000, "url": "https://a/b"})", std::nullopt, std::nullopt},
      {"retCode 1000 as a text", Reply(0, R"({"retCode": "1000", "url": "u"})"),
       R"({"retCode": "1000", "url": "u"})", std::nullopt, std::nullopt},
      {"another retCode: the JSON and error 0 with its text",
       Reply(0, R"({"retCode": 1001, "msg": "no"})"), R"({"retCode": 1001, "msg": "no"})", 0,
       "1001"},
      {"a retCode text", Reply(0, R"({"retCode": "E7"})"), R"({"retCode": "E7"})", 0, "E7"},
      {"no retCode", Reply(0, R"({"url": "u"})"), R"({"url": "u"})", 0, ""},
      {"a line break inside a value: the filtered parse",
       Reply(0, "{\"retCode\": 1000, \"url\": \"https://a\n/b\"}"),
       R"({"retCode": 1000, "url": "https://a/b"})", std::nullopt, std::nullopt},
      {"Chinese is lost in the filtered parse",
       Reply(0, "{\"retCode\": 1000, \"name\": \"\xE5\xBC\xA0\xE4\xB8\x89\t\"}"),
       R"({"retCode": 1000, "name": ""})", std::nullopt, std::nullopt},
      {"Chinese stays when the first parse works",
       Reply(0, "{\"retCode\": 1000, \"name\": \"\xE5\xBC\xA0\"}"),
       "{\"retCode\": 1000, \"name\": \"\xE5\xBC\xA0\"}", std::nullopt, std::nullopt},
      {"a result word", Reply(0x0200041A, R"({"retCode": 1000})"), std::nullopt, 0x0200041A,
       std::nullopt},
      {"no reply", std::nullopt, std::nullopt, -1, std::nullopt},
      {"an empty reply", "", std::nullopt, -1, std::nullopt},
      {"fewer than 12 bytes", Reply(0).substr(0, 11), std::nullopt, -1, std::nullopt},
      {"12 bytes with result 0: no string", Reply(0), std::nullopt, -1, std::nullopt},
      {"an empty string", Reply(0, ""), std::nullopt, -1, std::nullopt},
      {"not JSON", Reply(0, "retCode=1000"), std::nullopt, -1, std::nullopt},
      {"JSON that is no object", Reply(0, "[1000]"), std::nullopt, -1, std::nullopt},
      {"not UTF-8", Reply(0, "{\"retCode\": \"\xFF\"}"), std::nullopt, -1, std::nullopt},
      {"a count past the end", Reply(0, "{}").substr(0, 14) + "{}", std::nullopt, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = c.reply.has_value() ? std::optional<Bytes>(ToBytes(*c.reply)) : std::nullopt;
    // The parser returns a result and an error side by side, and either or both may be present.
    const auto [result, error] = HVBrokerRequest::ticketOutcomeOfReply(reply);
    EXPECT_EQ(result.has_value(), c.json.has_value());
    if (result.has_value() && c.json.has_value()) {
      EXPECT_EQ(*result, Json(*c.json));
    }
    EXPECT_EQ(error.has_value(), c.code.has_value());
    if (error.has_value() && c.code.has_value()) {
      EXPECT_EQ(error->domain, "HVBbrokerRequest");
      EXPECT_EQ(error->code, *c.code);
      // An error's description is compared as an optional, so "none" and "" are different
      // expectations.
      EXPECT_EQ(error->description, c.description);
    }
  }
}

TEST(BrokerRequestReplyTest, DynamicCodeRepliesGiveTheURLText) {
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::string> url;
    int64_t code;
  } cases[] = {
      {"a text", Reply(0, "https://sso/x", HVBrokerRequest::kTagSSODYCode), "https://sso/x", 0},
      {"no text", Reply(0, std::nullopt, HVBrokerRequest::kTagSSODYCode), "", 0},
      {"a result word", Reply(0x02000404), std::nullopt, 0x02000404},
      {"a cut header", Reply(0).substr(0, 8), std::nullopt, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The dynamic-code parser wraps the string item as {"url": text}, with an empty text when the
    // frame has none.
    const auto [result, error] = HVBrokerRequest::dyCodeOutcomeOfReply(ToBytes(c.reply));
    if (c.url.has_value()) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, HVJSON(HVJSONObject{{"url", *c.url}}));
      EXPECT_FALSE(error.has_value());
    } else {
      EXPECT_FALSE(result.has_value());
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code, c.code);
    }
  }
}

TEST(BrokerRequestReplyTest, FilteredParseKeepsPrintableASCIIOnly) {
  // An empty text gives no result, like a text whose every character is filtered away.
  EXPECT_EQ(HVBrokerRequest::parserJsonStringFilterNoVisibleChar("", false), std::nullopt);
  EXPECT_EQ(HVBrokerRequest::parserJsonStringFilterNoVisibleChar("\n\t\xE4\xB8\x89", true),
            std::nullopt);
  // The line break, the DEL byte and the non-ASCII é are dropped, leaving {"a":"b"} to parse.
  EXPECT_EQ(
      HVBrokerRequest::parserJsonStringFilterNoVisibleChar("{\"a\":\n\x7F\"b\xC3\xA9\"}", true),
      Json(R"({"a": "b"})"));
  EXPECT_EQ(HVBrokerRequest::parserJsonStringFilterNoVisibleChar("{\"a\":\n\"b\"}", false),
            Json(R"({"a": "b"})"))
      << "a line break between tokens parses unfiltered";
}

// What the completions heard; filled on other threads.
struct Heard {
  // Records whether the completion ran on the main thread, so tests can tell a call made at once
  // from one made on the request's queue.
  void Add(const char* who, const std::optional<HVJSON>& result,
           const std::optional<HVError>& error) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({who, result, error, HVDispatch::isMainThread()});
    // The count is bumped after the lock-protected push, so a waiter that sees count n can read n
    // calls under the lock.
    count.fetch_add(1);
  }
  // The completion captures this, so the Heard must outlive every request using it.
  HVBrokerRequest::Completion For(const char* who) {
    return [this, who](const std::optional<HVJSON>& result, const std::optional<HVError>& error) {
      Add(who, result, error);
    };
  }
  struct Call {
    std::string who;
    std::optional<HVJSON> result;
    std::optional<HVError> error;
    bool on_main;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<int> count{0};
};

class RawPeer : public hvtest::AcceptPeer {
 public:
  explicit RawPeer(const std::string& auto_hex = "")
      : AcceptPeer(Args(auto_hex), "ACCEPT ", hvtest::Stderr::kInherit) {}

 private:
  static std::vector<std::string> Args(const std::string& auto_hex) {
    std::vector<std::string> args = {
        "python3", std::string(HV_SOURCE_DIR) + "/tests/client_broker_gateway/raw_frame_peer.py"};
    // With --auto and a hex reply, the peer answers each connection by itself, which the race test
    // relies on.
    if (!auto_hex.empty()) args.insert(args.end(), {"--auto", auto_hex});
    return args;
  }
};

class BrokerRequestTest : public hvtest::MainQueueTest {
 protected:
  void TearDown() override {
    // Restores the default timeouts after tests that shorten the data timeout to 1.
    HVPortalBroker::setTimeoutOfConnectionReadWrite(30, 30);
    MainQueueTest::TearDown();
  }
  static std::shared_ptr<HVBrokerRequest> RequestTo(int port) {
    // Every connection goes through the factory's loopback socket to the given port, whatever host
    // and port each call passes.
    return HVBrokerRequest::createWithSocketFactory(
        [port] { return std::make_unique<HVClientSocket>("127.0.0.1", std::to_string(port), 0); });
  }
  std::shared_ptr<HVBrokerRequest> Request() { return RequestTo(peer_.port()); }
  HVJSON PeerLine(int timeout_ms = 5000) {
    // Pumps the test's main queue while waiting for the peer's next JSON line.
    return hvtest::NextJsonLine(*queue_, peer_, timeout_ms);
  }
  bool Answer(const std::string& command, const std::string& bytes, const std::string& more = "") {
    // Sends a command line carrying the bytes as hex, plus any extra arguments the peer's command
    // takes.
    return peer_.WriteLine(command + " " + hvtest::HexOf(bytes) + more);
  }
  bool WaitCalls(Heard& heard, int n, int timeout_ms = 5000) {
    return RunUntil([&] { return heard.count.load() >= n; }, timeout_ms);
  }

  // One peer process per test; each case in a test reuses it for a new connection.
  RawPeer peer_;
};

TEST_F(BrokerRequestTest, TicketRequestSendsItsJSONAndReadsASplitReply) {
  struct Case {
    const char* what;
    std::optional<std::string> ticket, username, password;
    std::string json;
  } cases[] = {
      {"all given", "0123abcd", "alice", "p\"w",
       R"({"Ticket":"0123abcd","Username":"alice","Password":"p\"w"})"},
      {"absent values as empty texts", std::nullopt, std::nullopt, std::nullopt,
       R"({"Ticket":"","Username":"","Password":""})"},
      {"JSON over 1,012 bytes goes whole", std::string(1500, 't'), "u", "p",
       "{\"Ticket\":\"" + std::string(1500, 't') + R"(","Username":"u","Password":"p"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Heard heard;
    Request()->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
        "gw", 443, std::nullopt, c.ticket, c.username, c.password, heard.For("only"));
    const HVJSON frame = PeerLine();
    EXPECT_EQ(hv_json_get_str(frame, "tag"), "0x02000216");
    EXPECT_EQ(hv_json_get_str(frame, "text"), c.json);
    EXPECT_TRUE(hv_json_get_bool(frame, "pad_ok"));
    // The reply goes out through the peer's split command, so the request must reassemble a frame
    // that arrives in pieces.
    ASSERT_TRUE(Answer("split", Reply(0, R"({"retCode": 1000, "url": "https://sso/a"})"), " 7"));
    ASSERT_TRUE(WaitCalls(heard, 1));
    std::lock_guard<std::mutex> lock(heard.mu);
    ASSERT_EQ(heard.calls.size(), 1u);
    EXPECT_FALSE(heard.calls[0].on_main) << "on the request's queue";
    EXPECT_EQ(hv_json_get_str(*heard.calls[0].result, "url"), "https://sso/a");
    EXPECT_FALSE(heard.calls[0].error.has_value());
  }
}

TEST_F(BrokerRequestTest, ExchangesEndWithTheFrameOrFailCleanly) {
  // A data timeout of 1 lets the stall case fail quickly instead of waiting for the default 30.
  HVPortalBroker::setTimeoutOfConnectionReadWrite(30, 1);
  struct Case {
    const char* what;
    std::string command;
    std::string bytes;
    int64_t code;  // of the error; 1000 for the retCode success
    bool peer_sees_eof;
  } cases[] = {
      {"a connection kept open after the reply", "hold", Reply(0, R"({"retCode": 1000})"), 1000,
       true},
      {"no reply within the data time-out", "stall", "", -1, true},
      {"closed without a reply", "close", "", -1, false},
      {"a cut reply", "reply", Reply(0, R"({"retCode": 1000})").substr(0, 20), -1, false},
      {"a length below the result word", "hold", Be32(0x02000216) + Be32(3) + Be32(0), -1, true},
      {"a reply over 1 MiB is never read", "hold", Be32(0x02000216) + Be32(1048576) + Be32(0), -1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Heard heard;
    Request()->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
        "gw", 443, std::nullopt, "t", "u", "p", heard.For("only"));
    // The request frame itself is not under test here; reading it just lets the peer take the next
    // command.
    PeerLine();
    // Commands with no bytes go out bare, with no hex argument.
    ASSERT_TRUE(c.bytes.empty() ? peer_.WriteLine(c.command) : Answer(c.command, c.bytes));
    ASSERT_TRUE(WaitCalls(heard, 1, 5000));
    {
      std::lock_guard<std::mutex> lock(heard.mu);
      const auto& call = heard.calls.at(0);
      if (c.code == 1000) {
        EXPECT_FALSE(call.error.has_value());
        EXPECT_TRUE(call.result.has_value());
      } else {
        ASSERT_TRUE(call.error.has_value());
        EXPECT_EQ(call.error->code, c.code);
        EXPECT_FALSE(call.result.has_value());
      }
    }
    // Only where the peer kept the connection open should it report the client's close; where the
    // peer closed it itself, there is nothing to report.
    if (c.peer_sees_eof) {
      EXPECT_EQ(PeerLine()["eof"], true);
    }
  }
}

TEST_F(BrokerRequestTest, NothingListeningAndUnsendableTextsFail) {
  Heard heard;
  RequestTo(hvtest::FreePort())
      ->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
          "gw", 443, std::nullopt, "t", "u", "p", heard.For("refused"));
  // The refused connection's error arrives asynchronously, so the test waits for it first.
  ASSERT_TRUE(WaitCalls(heard, 1));
  // A value that is not UTF-8 cannot become JSON: the caller hears at once, on its own thread.
  Request()->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
      "gw", 443, std::nullopt, "t", "\xFF", "p", heard.For("not utf-8"));
  // The second call is already recorded without any wait, because the invalid username fails
  // before anything is queued.
  std::lock_guard<std::mutex> lock(heard.mu);
  ASSERT_EQ(heard.calls.size(), 2u);
  for (const auto& call : heard.calls) {
    SCOPED_TRACE(call.who);
    ASSERT_TRUE(call.error.has_value());
    EXPECT_EQ(call.error->code, -1);
    EXPECT_EQ(call.error->domain, "HVBbrokerRequest");
  }
  EXPECT_TRUE(heard.calls[1].on_main);
  std::string line;
  // peer_ saw no frame: the refused request went to another port and the second one never sent.
  EXPECT_FALSE(peer_.TryReadLine(&line)) << "nothing was sent";
}

TEST_F(BrokerRequestTest, DynamicCodeSendsTheRawTicket) {
  struct Case {
    const char* what;
    std::optional<std::string> ticket;
    std::string body_hex;
  } cases[] = {
      {"a 64-digit ticket", std::string(64, 'a').replace(0, 4, "0102"),
       "0102" + std::string(60, 'a')},
      {"a short ticket sends none", "0102", ""},
      {"no ticket", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Heard heard;
    Request()->getSSODYCodeAndAppIdWithHostPortSniTicketCompletion("gw", 443, std::nullopt,
                                                                   c.ticket, heard.For("dy"));
    const HVJSON frame = PeerLine();
    EXPECT_EQ(hv_json_get_str(frame, "tag"), "0x02000036");
    EXPECT_EQ(hv_json_get_str(frame, "body_hex"), c.body_hex);
    ASSERT_TRUE(Answer("reply", Reply(0, "https://dy/1", HVBrokerRequest::kTagSSODYCode)));
    ASSERT_TRUE(WaitCalls(heard, 1));
    std::lock_guard<std::mutex> lock(heard.mu);
    EXPECT_EQ(heard.calls.at(0).result, HVJSON(HVJSONObject{{"url", "https://dy/1"}}));
    EXPECT_FALSE(heard.calls.at(0).on_main);
  }
}

TEST_F(BrokerRequestTest, CancelDropsWaitingRequestsAndSilencesTheRunningOne) {
  Heard heard;
  auto request = Request();
  request->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
      "gw", 443, std::nullopt, "first", "u", "p", heard.For("first"));
  EXPECT_NE(hv_json_get_str(PeerLine(), "text").find("first"), std::string::npos);
  // The second waits behind the first on the request's queue.
  request->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
      "gw", 443, std::nullopt, "second", "u", "p", heard.For("second"));
  // While the first exchange runs, the second waits on the request's queue with its completion
  // pending.
  EXPECT_TRUE(request->hasOperationQueue());
  EXPECT_TRUE(request->hasPendingGetSSOTicketComplection());
  request->cancel();
  EXPECT_FALSE(request->hasOperationQueue());
  EXPECT_FALSE(request->hasPendingGetSSOTicketComplection());
  // The peer replies and then holds the connection, so the client closing it is what produces the
  // eof line.
  ASSERT_TRUE(Answer("hold", Reply(0, R"({"retCode": 1000})")));
  // The running exchange ends (the peer sees its close), and nothing completes.
  EXPECT_EQ(PeerLine()["eof"], true);
  RunFor(200);
  EXPECT_EQ(heard.count.load(), 0);
  std::string line;
  EXPECT_FALSE(peer_.TryReadLine(&line)) << "the second request never went: " << line;
}

// A call made while another exchange runs takes over the pending completion. The first reply is
// delivered to the newer completion, and the second exchange's reply then finds none.
TEST_F(BrokerRequestTest, ALaterRequestReplacesTheCompletionWhichIsCalledOnce) {
  Heard heard;
  auto request = Request();
  request->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
      "gw", 443, std::nullopt, "first", "u", "p", heard.For("first"));
  PeerLine();
  request->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
      "gw", 443, std::nullopt, "second", "u", "p", heard.For("second"));
  ASSERT_TRUE(Answer("reply", Reply(0, R"({"retCode": 1000, "n": 1})")));
  ASSERT_TRUE(WaitCalls(heard, 1));
  // The second frame is sent only after the first exchange has completed.
  EXPECT_NE(hv_json_get_str(PeerLine(), "text").find("second"), std::string::npos);
  ASSERT_TRUE(Answer("hold", Reply(0, R"({"retCode": 1000, "n": 2})")));
  EXPECT_EQ(PeerLine()["eof"], true);
  // The second exchange has ended; its reply finds no completion.
  std::weak_ptr<HVBrokerRequest> gone = request;
  request.reset();
  // Waiting for expiry proves the second exchange ended without a completion call before the calls
  // are counted.
  EXPECT_TRUE(RunUntil([&] { return gone.expired(); }));
  std::lock_guard<std::mutex> lock(heard.mu);
  ASSERT_EQ(heard.calls.size(), 1u);
  EXPECT_EQ(heard.calls[0].who, "second");
  EXPECT_EQ(hv_json_get_int(*heard.calls[0].result, "n"), 1) << "with the first reply";
}

TEST(BrokerRequestRaceTest, CancelAndCompletionNeverBothWin) {
  // Every connection is answered at once, so the cancel races the completion's hand-off.
  RawPeer peer(hvtest::HexOf(Reply(0, R"({"retCode": 1000})")));
  ASSERT_NE(peer.port(), 0);
  const int port = peer.port();
  // Twenty rounds give the race several chances to land either way; every round must still see at
  // most one call.
  for (int i = 0; i < 20; ++i) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto request = HVBrokerRequest::createWithSocketFactory(
        [port] { return std::make_unique<HVClientSocket>("127.0.0.1", std::to_string(port), 0); });
    request->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
        "gw", 443, std::nullopt, "t", "u", "p",
        [calls](const std::optional<HVJSON>&, const std::optional<HVError>&) {
          calls->fetch_add(1);
        });
    // Cancel runs on another thread, joined before the request's last reference is released.
    std::thread canceller([&] { request->cancel(); });
    canceller.join();
    // The request lives until its operation has ended (or was dropped).
    std::weak_ptr<HVBrokerRequest> gone = request;
    request.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone.expired() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_TRUE(gone.expired());
    EXPECT_LE(calls->load(), 1);
  }
}

}  // namespace
