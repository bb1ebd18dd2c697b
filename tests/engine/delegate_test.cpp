// Handler plumbing: the inner event, reply functors, listeners of the hub base, record
// helpers and the sorted quick table.

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_quick_table.h"
#include "core/engine/hub/hv_tap_hub_base.h"
#include "core/engine/tunnel/hv_tap_msg_handler.h"
#include "core/net/hv_http_msg.h"
#include "tests/engine/engine_test_util.h"

namespace {

using hvtest::CoreLoop;

// A tunnel whose open result is fixed by its constructor and which keeps the last inner event
// value it received.
class InnerProbe : public HVTapTunnelBase {
 public:
  explicit InnerProbe(bool wants) : wants_(wants) {}
  bool OnDelegateOpen(HVTapCtxManager*, event_base*, evdns_base*) override { return wants_; }
  void OnInnerEvent(short what) override { last = what; }
  short last = 0;

 private:
  bool wants_;
};

TEST(Delegate, OpenMakesTheInnerEventOnlyWhenAskedAndCloseFreesIt) {
  CoreLoop loop(false);
  InnerProbe quiet(false), busy(true);
  // Open returns what OnDelegateOpen returns; on false no inner event is made, yet the base is
  // still stored.
  EXPECT_FALSE(quiet.Open(nullptr, loop.base(), loop.dns()));
  EXPECT_EQ(nullptr, quiet.inner_event);
  EXPECT_EQ(loop.base(), quiet.base);
  ASSERT_TRUE(busy.Open(nullptr, loop.base(), loop.dns()));
  ASSERT_NE(nullptr, busy.inner_event);
  // 0x55 is an arbitrary value; the check is that it reaches OnInnerEvent unchanged, delivered by
  // the loop.
  event_active(busy.inner_event, 0x55, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return busy.last == 0x55; }));
  // Close frees the inner event and leaves the field null.
  busy.Close();
  EXPECT_EQ(nullptr, busy.inner_event);

  EXPECT_STREQ("HVTapTunnelBase", busy.Name());
  // SetName keeps at most 31 characters and returns the stored name: the 35-character input is cut
  // after "ch".
  EXPECT_STREQ("a-name-of-exactly-thirty-one-ch",
               busy.SetName("a-name-of-exactly-thirty-one-chars!"));
  // A null name leaves the stored name unchanged and still returns it.
  EXPECT_STREQ("a-name-of-exactly-thirty-one-ch", busy.SetName(nullptr));
}

struct Receiver {
  int json_calls = 0;
  int raw_calls = 0;
  std::string json;
  void OnJson(HV_TAP_CTX*, int code, const char* text) {
    ++json_calls;
    json = std::to_string(code) + ":" + text;
  }
  // Accepts only frames longer than four bytes, so the functor's raw result can be seen both ways.
  bool OnRaw(HV_TAP_CTX*, const uint8_t*, size_t len) {
    ++raw_calls;
    return len > 4;
  }
};

TEST(Delegate, FunctorsForwardToTheirMembersAndDeclineWhatTheyLack) {
  Receiver r;
  const uint8_t frame[8] = {};
  HVTapMsgFunctor<Receiver> json_only(&r, &Receiver::OnJson);
  // With no raw member the functor returns false, which lets the caller go on to the JSON form.
  EXPECT_FALSE(json_only.OnRspMsgRaw(nullptr, frame, sizeof(frame)));  // goes on to the JSON
  // The JSON member receives code and text, which Receiver joins as "code:text".
  json_only.OnRspMsgJson(nullptr, 7, "{}");
  EXPECT_EQ("7:{}", r.json);

  HVTapMsgFunctor<Receiver> both(&r, &Receiver::OnJson, &Receiver::OnRaw);
  EXPECT_TRUE(both.OnRspMsgRaw(nullptr, frame, sizeof(frame)));
  // A four-byte frame still reaches OnRaw, which declines it, so raw_calls counts both calls.
  EXPECT_FALSE(both.OnRspMsgRaw(nullptr, frame, 4));
  EXPECT_EQ(2, r.raw_calls);

  // A functor with no receiver declines raw frames and ignores JSON, so json_calls stays at the
  // single earlier call.
  HVTapMsgFunctor<Receiver> empty;
  EXPECT_FALSE(empty.OnRspMsgRaw(nullptr, frame, sizeof(frame)));
  empty.OnRspMsgJson(nullptr, 1, "x");
  EXPECT_EQ(1, r.json_calls);
}

TEST(Delegate, RecordHelpersCopyAndReplace) {
  HV_TAP_CTX ctx{};
  // The length limits the copy: three of the six characters are kept.
  hv_tap_ctx_set_note(&ctx, "abcdef", 3);
  EXPECT_STREQ("abc", ctx.note);
  // Passing the note's own buffer leaves the note as it was.
  hv_tap_ctx_set_note(&ctx, ctx.note, 1);  // its own text: left alone
  EXPECT_STREQ("abc", ctx.note);
  hv_tap_ctx_set_note(&ctx, nullptr, 0);
  EXPECT_EQ(nullptr, ctx.note);
  // The copy gets a terminating zero after its four bytes.
  hv_tap_ctx_set_back_data(&ctx, 4, "wxyz");
  EXPECT_EQ(4u, ctx.back_data_len);
  EXPECT_EQ(0, ctx.back_data[4]);
  hv_tap_ctx_set_request_host(&ctx, "gw.example", 8443);
  ASSERT_NE(nullptr, ctx.http_request);
  EXPECT_STREQ("gw.example", ctx.http_request->host);
  EXPECT_EQ(8443, ctx.http_request->port);
  // Replaces the request with a new one whose host is unset.
  hv_tap_ctx_new_http_request(&ctx);
  EXPECT_EQ(nullptr, ctx.http_request->host);
  // Releases both the request and the back data and nulls their fields.
  hv_tap_ctx_release_texts(&ctx);
  EXPECT_EQ(nullptr, ctx.http_request);
  EXPECT_EQ(nullptr, ctx.back_data);
}

// True when a connection to the address could be made.
bool Connects(const sockaddr* sa, socklen_t len) {
  // Each call opens its own socket and closes it again; true only when connect succeeds at once.
  const int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = connect(fd, sa, len) == 0;
  close(fd);
  return ok;
}

bool ConnectsTcp(int family, const char* host, uint16_t port) {
  sockaddr_storage ss{};
  // The family picks the sockaddr layout, and the length passed to connect has to match it.
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &s6->sin6_addr);
    return Connects(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6));
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(port);
  inet_pton(AF_INET, host, &s4->sin_addr);
  return Connects(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
}

TEST(HubBase, ListensOnIPv4WithItsIPv6TwinOrAloneOrOnALocalSocket) {
  CoreLoop loop(false);
  struct Case {
    const char* host;
    bool v4_only;
    const char* v4_probe;
    const char* v6_probe;  // null: no IPv6 listener
  };
  const Case cases[] = {
      {"127.0.0.1", false, "127.0.0.1", "::1"},
      {"", false, "127.0.0.1", "::1"},
      {"127.0.0.1", true, "127.0.0.1", nullptr},
      {"not-an-address", true, "127.0.0.1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HV_HUB_LISTENER entry{};
    // The last argument is null, so a port is chosen and stored in entry.port.
    ASSERT_TRUE(
        HVTapHubBase::Listen(&entry, loop.base(), nullptr, nullptr, c.host, c.v4_only, nullptr));
    ASSERT_NE(0, entry.port);
    EXPECT_TRUE(ConnectsTcp(AF_INET, c.v4_probe, entry.port));
    EXPECT_EQ(c.v6_probe != nullptr, entry.tcp6 != nullptr);
    if (c.v6_probe != nullptr) {
      EXPECT_TRUE(ConnectsTcp(AF_INET6, c.v6_probe, entry.port));
    }
    // CloseListener nulls both listener fields.
    HVTapHubBase::CloseListener(&entry);
    EXPECT_EQ(nullptr, entry.tcp4);
    EXPECT_EQ(nullptr, entry.tcp6);
  }

  // A name that is not digits is a local socket in no folder: "\0_" + the name.
  HV_HUB_LISTENER local{};
  const std::string name = "hv-hub-" + std::to_string(getpid());
  // A name that is not digits gives a local socket only; no IPv6 twin is made.
  ASSERT_TRUE(HVTapHubBase::Listen(&local, loop.base(), nullptr, nullptr, "127.0.0.1", false,
                                   name.c_str()));
  EXPECT_EQ(nullptr, local.tcp6);
  sockaddr_un su{};
  su.sun_family = AF_UNIX;
  const std::string abstract = "_" + name;
  // sun_path keeps its first byte zero and then takes the name, skipping the leading "_" of
  // abstract, which only counts that zero byte in the length below: a 12-character name gives
  // offsetof plus 13.
  std::memcpy(su.sun_path + 1, abstract.data() + 1, abstract.size() - 1);
  EXPECT_TRUE(Connects(reinterpret_cast<sockaddr*>(&su),
                       socklen_t(offsetof(sockaddr_un, sun_path) + abstract.size())));
  // Listening again closes the old listeners first; no host opens nothing.
  EXPECT_FALSE(
      HVTapHubBase::Listen(&local, loop.base(), nullptr, nullptr, nullptr, false, nullptr));
  EXPECT_EQ(nullptr, local.tcp4);

  // A port taken by another listener on IPv4: nothing opens.
  HV_HUB_LISTENER first{}, second{};
  ASSERT_TRUE(
      HVTapHubBase::Listen(&first, loop.base(), nullptr, nullptr, "127.0.0.1", true, nullptr));
  // A string of digits names a TCP port; since that port is in use, the second Listen fails.
  const std::string taken = std::to_string(first.port);
  EXPECT_FALSE(HVTapHubBase::Listen(&second, loop.base(), nullptr, nullptr, "127.0.0.1", true,
                                    taken.c_str()));
  HVTapHubBase::CloseListener(&first);
}

TEST(QuickTable, KeepsContextsSortedByPortAndReusesPooledBlocks) {
  HVTapQuickTable table("quick");
  for (uint16_t port : {500, 100, 300, 700, 200})
    ASSERT_NE(nullptr, table.Insert(0x7F000001, port));
  EXPECT_EQ(5u, table.Size());
  // Five entries fit in a pool of eight blocks.
  EXPECT_EQ(8u, table.PoolSize());
  for (uint16_t port : {100, 200, 300, 500, 700}) {
    HV_TAP_CTX* ctx = table.Find(port);
    ASSERT_NE(nullptr, ctx) << port;
    EXPECT_EQ(port, ctx->port);
    // Every port comes back in a fresh NEW context, whatever order it was inserted in.
    EXPECT_EQ(HV_TAP_MODE_NEW, ctx->mode);
  }
  EXPECT_EQ(nullptr, table.Find(400));
  HV_TAP_CTX* gone = table.Find(300);
  table.Remove(gone);
  EXPECT_EQ(nullptr, table.Find(300));
  // Removal sets the block's mode to zero, and the pointer stays readable.
  EXPECT_EQ(0, gone->mode);
  // Four more inserts bring the live count to eight, and the removed block is reused, so the pool
  // does not grow.
  for (uint16_t port = 1000; port < 1004; ++port) table.Insert(0, port);
  EXPECT_EQ(8u, table.PoolSize());  // the freed block served again
  table.Insert(0, 50);
  // A ninth live entry needs a new block, and the pool grows to sixteen.
  EXPECT_EQ(16u, table.PoolSize());
  hvtest::LogCapture log;
  table.Dump(0, 3);
  // Dumping three entries from index 0 logs the table name and the three lowest ports, with 50 now
  // first.
  EXPECT_TRUE(log.Contains("quick 50, 100, 200, "));
}

}  // namespace
