// The context table: lookup and reuse, growth, drops, accept adoption, traffic accounting,
// graceful drops and flow control between the two sides of a context.

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/session/hv_session.h"
#include "tests/engine/engine_test_util.h"

namespace {

using hvtest::CoreLoop;
using hvtest::RecordingTunnel;
using hvtest::SocketPair;

// Sockets are closed when their bufferevent is freed, and bufferevent callbacks run deferred from
// the loop instead of inside the call that triggered them.
constexpr int kBevOptions = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS;

TEST(CtxTable, LooksUpByPortReusesFreedSlotsAndGrowsPastItsFirstCapacity) {
  HVTapCtxManager table;
  std::set<HV_TAP_CTX*> made;
  // Enough contexts to grow the slot array twice; every block stays where it was.
  for (uint16_t port = 1; port <= 1600; ++port) {
    // With the third argument true a context is made when none matches; with it false the call is
    // only a lookup, as the checks below show.
    HV_TAP_CTX* ctx = table.GetTap(0x7F000001, port, true);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(HV_TAP_MODE_NEW, ctx->mode);
    // A new context starts with the current global connect and data timeouts.
    EXPECT_EQ(g_hv_tap_conn_timeout.load(), ctx->timeout_conn);
    EXPECT_EQ(g_hv_tap_data_timeout.load(), ctx->timeout_data);
    made.insert(ctx);
  }
  EXPECT_EQ(1600u, made.size());
  // Capacity may run ahead of the live count; Count is compared before and after a reuse below, so
  // taking a freed slot must leave it unchanged.
  EXPECT_GE(table.Capacity(), 1600u);
  EXPECT_EQ(1600u, table.LiveCount());
  for (uint16_t port : {1, 1024, 1025, 1600}) {
    // A zero address still finds contexts created with a real one, so this lookup matches on port;
    // the probes cover the first, the last and two neighbouring ports in the middle.
    HV_TAP_CTX* found = table.GetTap(0, port, false);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(port, found->port);
  }
  EXPECT_EQ(nullptr, table.GetTap(0, 1601, false));

  // A freed slot is taken again before the table allocates.
  HV_TAP_CTX* victim = table.GetTap(0, 700, false);
  // Dropping marks the block free instead of releasing it, so the pointer stays readable
  // afterwards.
  table.DropTap(victim, "test");
  EXPECT_EQ(HV_TAP_MODE_FREE, victim->mode);
  EXPECT_EQ(nullptr, table.GetTap(0, 700, false));
  const size_t slots = table.Count();
  // Asked for a different port, the table still hands back the block freed at port 700 and hands
  // out no new slot.
  HV_TAP_CTX* again = table.GetTap(0x7F000001, 5000, true);
  EXPECT_EQ(victim, again);
  EXPECT_EQ(slots, table.Count());
}

TEST(CtxTable, InProcessContextsHavePortZeroAndAreNeverFoundByPort) {
  HVTapCtxManager table;
  // With port zero each create call yields a distinct context, and a lookup for port zero finds
  // none of them.
  HV_TAP_CTX* a = table.GetTap(0, 0, true);
  HV_TAP_CTX* b = table.GetTap(0, 0, true);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(0, a->port);
  EXPECT_EQ(0u, a->ipv4);
  EXPECT_EQ(nullptr, table.GetTap(0, 0, false));
}

TEST(CtxTable, DroppingTwiceDoesNothingTheSecondTimeAndDropByModeSelects) {
  HVTapCtxManager table;
  RecordingTunnel owner;
  HV_TAP_CTX* msg = table.GetTap(0, 10, true);
  HV_TAP_CTX* proxy1 = table.GetTap(0, 11, true);
  HV_TAP_CTX* proxy2 = table.GetTap(0, 12, true);
  HV_TAP_CTX* fresh = table.GetTap(0, 13, true);
  msg->mode = HV_TAP_MODE_MSG;
  proxy1->mode = proxy2->mode = HV_TAP_MODE_PROXY;
  // Every context gets the recording owner so each drop notification can be checked by mode.
  for (HV_TAP_CTX* ctx : {msg, proxy1, proxy2, fresh}) ctx->owner = &owner;
  // The host copy, the upload and the note give the drop something to release.
  msg->vpn_host = strdup("gw.example");
  hv_tap_ctx_set_upload(msg, 5, "hello");
  hv_tap_ctx_set_note(msg, "note", 4);

  table.DropTap(msg, "first");
  // The context is already free, so this drop must not notify the owner again.
  table.DropTap(msg, "second");
  ASSERT_EQ(1u, owner.dropped_modes.size());
  EXPECT_EQ(HV_TAP_MODE_MSG, owner.dropped_modes[0]);
  EXPECT_EQ(nullptr, msg->vpn_host);  // zeroed: everything it held is released
  EXPECT_EQ(nullptr, msg->upload);

  // With two proxies live, the one made first is found.
  EXPECT_EQ(proxy1, table.FindByMode(HV_TAP_MODE_PROXY));
  table.DropByMode(HV_TAP_MODE_PROXY);
  EXPECT_EQ(nullptr, table.FindByMode(HV_TAP_MODE_PROXY));
  EXPECT_EQ(HV_TAP_MODE_NEW, fresh->mode);
  // Dropping by the NEW mode reaches every live context, so the four notifications are msg, both
  // proxies and fresh.
  table.DropByMode(HV_TAP_MODE_NEW);  // every live context
  EXPECT_EQ(0u, table.LiveCount());
  EXPECT_EQ(4u, owner.dropped_modes.size());
}

TEST(CtxTable, AcceptAdoptsOnlyAContextPreparedForThatVeryPeer) {
  struct Case {
    const char* what;
    uint8_t mode;
    bool has_app_side;
    uint32_t prepared_ipv4;
    bool adopted;
  };
  const Case cases[] = {
      {"prepared for this peer", HV_TAP_MODE_NEW, false, 0x7F000001, true},
      {"prepared for another address", HV_TAP_MODE_NEW, false, 0x7F000002, false},
      {"a live connection of the same port", HV_TAP_MODE_NEW, true, 0x7F000001, false},
      {"a claimed context of the same port", HV_TAP_MODE_MSG, false, 0x7F000001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HVTapCtxManager table;
    // The prepared context sits at port 4242 with the case's address; the accepted peer always has
    // the first address and the same port.
    HV_TAP_CTX* prepared = table.GetTap(c.prepared_ipv4, 4242, true);
    prepared->mode = c.mode;
    prepared->flags = HV_TAP_FLAG_TWOWAY;
    // A non-null placeholder marks the app side as taken; it is only compared and never used as a
    // bufferevent.
    bufferevent* fake = c.has_app_side ? reinterpret_cast<bufferevent*>(0x1) : nullptr;
    prepared->app_bev = fake;
    HV_TAP_CTX* accepted = table.AcceptTap(0x7F000001, 4242);
    ASSERT_NE(nullptr, accepted);
    // When nothing is adopted AcceptTap still returns a context carrying the peer's address and
    // port, and it takes no flags from the prepared one.
    EXPECT_EQ(c.adopted, accepted == prepared);
    EXPECT_EQ(4242, accepted->port);
    EXPECT_EQ(0x7F000001u, accepted->ipv4);
    if (!c.adopted) {
      EXPECT_EQ(0, accepted->flags);
    }
    // Cleared before the table goes out of scope so the placeholder pointer does not remain in a
    // live context.
    prepared->app_bev = nullptr;
  }
}

TEST(CtxTable, DroppedTrafficIsCountedByModeUnlessTheContextBypassesTheGateway) {
  HVSession session;
  session.SetUid(1);  // the session counts traffic only while a user is online
  HVSession* saved = g_hv_session;
  // The global session is swapped for this one and restored at the end, so drops book their
  // traffic where the test can read it.
  g_hv_session = &session;
  HVTapCtxManager table;
  struct Case {
    uint8_t mode;
    uint16_t flags;
    int kind;  // counter kind that must grow, -1 none
  };
  const Case cases[] = {
      {HV_TAP_MODE_PROXY, 0, 1},
      {HV_TAP_MODE_NC, 0, 2},
      {HV_TAP_MODE_MSG, 0, 0},
      {HV_TAP_MODE_PROXY, uint16_t(HV_TAP_BYPASS_TCP << 2), -1},
      {HV_TAP_MODE_PROXY, uint16_t(HV_TAP_BYPASS_SSL << 2), -1},
  };
  for (const Case& c : cases) {
    uint64_t before[3], after[3];
    // Read and written totals are summed per kind because only the combined 120 bytes, 100 down
    // plus 20 up, are checked.
    for (int k = 0; k < 3; ++k) before[k] = session.FlowsRead(k) + session.FlowsWritten(k);
    HV_TAP_CTX* ctx = table.GetTap(0, 0, true);
    ctx->mode = c.mode;
    ctx->flags = c.flags;
    ctx->dl_bytes = 100;
    ctx->ul_bytes = 20;
    // The drop is what books dl_bytes and ul_bytes into the session counter of the context's mode.
    table.DropTap(ctx, "test");
    for (int k = 0; k < 3; ++k) after[k] = session.FlowsRead(k) + session.FlowsWritten(k);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(before[k] + (k == c.kind ? 120u : 0u), after[k]) << int(c.mode) << "/" << c.flags;
    }
  }
  g_hv_session = saved;
}

// A context whose local side is one end of a socket pair with small buffers.
struct PairedCtx {
  // Borrowed; the loop has to outlive this helper.
  CoreLoop& loop;
  RecordingTunnel owner;
  // Each pair's first end is given to a bufferevent; the second end stays with the test, acting as
  // the local program or the remote peer.
  SocketPair app;
  SocketPair vpn;
  HV_TAP_CTX* ctx = nullptr;

  explicit PairedCtx(CoreLoop& l) : loop(l) {
    owner.ctxmgr = &loop.dock()->CtxMgr();
    ctx = owner.ctxmgr->GetTap(0, 0, true);
    ctx->mode = HV_TAP_MODE_PROXY;
    ctx->owner = &owner;
    // release_first gives up the descriptor, and BEV_OPT_CLOSE_ON_FREE makes the bufferevent close
    // it once freed.
    ctx->app_bev = bufferevent_socket_new(loop.base(), app.release_first(), kBevOptions);
    HVEventHandler::EnableAppSide(ctx);
    ctx->vpn_bev = bufferevent_socket_new(loop.base(), vpn.release_first(), kBevOptions);
    ctx->stage = HV_TAP_STAGE_VPN_READY;
    HVEventHandler::EnableVpnSide(ctx);
  }
  // Runs even when a test has already dropped the context; a second drop of a freed context does
  // nothing, as the drop test above shows.
  ~PairedCtx() { loop.dock()->CtxMgr().DropTap(ctx, "test end"); }
};

TEST(CtxTable, GracefulDropWaitsForPendingOutputToReachASlowReader) {
  CoreLoop loop;
  PairedCtx pc(loop);
  HV_TAP_CTX* ctx = pc.ctx;
  const std::string payload = hvtest::Pattern(100 * 1024);
  // 100 KiB does not fit in the small socket buffers, so part of it stays in the bufferevent's
  // output.
  bufferevent_write(ctx->app_bev, payload.data(), payload.size());
  loop.Spin();
  ASSERT_GT(hv_tap_bev_pending_output(ctx->app_bev), 0u);

  // Dropping only the remote side frees vpn_bev at once but keeps the context, with its timer
  // pending, until the local output has drained.
  loop.dock()->CtxMgr().DropTapGraceful(ctx, HV_TAP_DROP_VPN);
  EXPECT_EQ(nullptr, ctx->vpn_bev);
  EXPECT_EQ(HV_TAP_MODE_PROXY, ctx->mode);  // still waiting for the reader
  timeval left{};
  ASSERT_NE(nullptr, ctx->timer);
  EXPECT_TRUE(event_pending(ctx->timer, EV_TIMEOUT, &left));

  // The reader takes small bites; the context goes only once everything was written.
  std::string got;
  ASSERT_TRUE(loop.RunUntil([&] {
    // Reading 1500 bytes at a time keeps the reader slow, so the context waits through many
    // partial writes.
    got += pc.app.ReadSome(1500);
    return got.size() == payload.size();
  }));
  ASSERT_TRUE(loop.RunUntil([&] { return ctx->mode == HV_TAP_MODE_FREE; }));
  EXPECT_EQ(payload, got);
  // Exactly one drop notification arrives, and only after the output drained.
  EXPECT_EQ(1u, pc.owner.dropped_modes.size());
}

TEST(CtxTable, GracefulDropWithNothingPendingDropsAtOnce) {
  CoreLoop loop;
  PairedCtx pc(loop);
  // With no pending output the graceful drop completes inside the call.
  loop.dock()->CtxMgr().DropTapGraceful(pc.ctx, HV_TAP_DROP_BOTH);
  EXPECT_EQ(HV_TAP_MODE_FREE, pc.ctx->mode);
}

// Remote to local: the remote side stops being read while 64 KiB wait for the local reader and
// resumes below the low mark. Local to remote: the owner asks to stop reading the local side
// while the remote output is full, and it is offered again once that drains.
TEST(CtxTable, ReadingPausesWhileTheOtherSideIsFullAndResumesWhenItDrains) {
  struct Direction {
    const char* what;
    bool remote_to_local;
    size_t stop_at;
  };
  // Remote to local sets the owner's stop threshold at 1 MiB, above the 500 KiB payload, so the
  // pause there comes from the local output's high mark; local to remote stops at 32 KiB so the
  // owner's request causes the pause.
  for (const Direction& d : {Direction{"remote to local", true, size_t(1) << 20},
                             Direction{"local to remote", false, 32 * 1024}}) {
    SCOPED_TRACE(d.what);
    CoreLoop loop;
    PairedCtx pc(loop);
    pc.owner.relay = true;
    pc.owner.app_stop_at = d.stop_at;
    HV_TAP_CTX* ctx = pc.ctx;
    // Remote to local writes into the vpn pair's free end and reads from the app pair's; local to
    // remote swaps them.
    SocketPair& writer = d.remote_to_local ? pc.vpn : pc.app;
    SocketPair& reader = d.remote_to_local ? pc.app : pc.vpn;
    bufferevent* paused = d.remote_to_local ? ctx->vpn_bev : ctx->app_bev;
    const std::string payload = hvtest::Pattern(500 * 1024, d.remote_to_local ? 1 : 2);
    size_t sent = 0;
    // Nobody reads yet: the writing side must stop being read.
    ASSERT_TRUE(loop.RunUntil([&] {
      // WriteSome returns how many bytes the socket took starting at offset sent, so sent advances
      // only as the socket accepts data.
      sent += writer.WriteSome(payload, sent);
      return (bufferevent_get_enabled(paused) & EV_READ) == 0;
    }));
    // The pause must set in before the whole payload has been accepted.
    EXPECT_LT(sent, payload.size());
    if (d.remote_to_local) {
      // In this direction the pause comes with the local output at or above the high mark.
      EXPECT_GE(evbuffer_get_length(bufferevent_get_output(ctx->app_bev)), HV_TAP_APP_OUTPUT_HIGH);
    }
    std::string got;
    ASSERT_TRUE(loop.RunUntil(
        [&] {
          sent += writer.WriteSome(payload, sent);
          // Reading 8 KiB at a time drains the far side so reading is enabled again; the longer
          // run limit leaves room for many pause and resume rounds.
          got += reader.ReadSome(8192);
          return got.size() == payload.size();
        },
        20000));
    EXPECT_EQ(payload, got);
    // The byte counter of the direction covers every relayed byte: dl_bytes for remote to local,
    // ul_bytes for local to remote.
    EXPECT_EQ(payload.size(), d.remote_to_local ? ctx->dl_bytes : ctx->ul_bytes);
    // Reading must be enabled again once everything has gone through.
    EXPECT_NE(0, bufferevent_get_enabled(paused) & EV_READ);
  }
}

TEST(CtxTable, LocalEndOfFileOffersTheLastBytesThenDropsTheLocalSide) {
  CoreLoop loop;
  PairedCtx pc(loop);
  const std::string tail = "last words";
  // Bytes written on the test's end arrive as input on the context's app side.
  ASSERT_EQ(tail.size(), pc.app.WriteSome(tail, 0));
  // Closing only the write direction makes the context see end of file right after the tail.
  shutdown(pc.app.second(), SHUT_WR);
  ASSERT_TRUE(loop.RunUntil([&] { return pc.ctx->app_bev == nullptr; }));
  // The owner is offered the tail before the EOF event, and the local side is dropped after both.
  EXPECT_EQ(tail, pc.owner.app_data);
  ASSERT_FALSE(pc.owner.app_events.empty());
  EXPECT_NE(0, pc.owner.app_events.back() & BEV_EVENT_EOF);
}

TEST(CtxTable, TimerDropsTheContextAndZeroDurationCreatesNoTimer) {
  CoreLoop loop;
  HVTapCtxManager& table = loop.dock()->CtxMgr();
  HV_TAP_CTX* idle = table.GetTap(0, 0, true);
  // A zero duration succeeds without making a timer and leaves the context as it was.
  EXPECT_TRUE(hv_tap_ctx_set_timer(idle, 0, 0));
  EXPECT_EQ(nullptr, idle->timer);
  HV_TAP_CTX* timed = table.GetTap(0, 0, true);
  // When this timer fires the context is dropped, while the context without a timer stays NEW.
  ASSERT_TRUE(hv_tap_ctx_set_timer(timed, 0, 30));
  ASSERT_TRUE(loop.RunUntil([&] { return timed->mode == HV_TAP_MODE_FREE; }));
  EXPECT_EQ(HV_TAP_MODE_NEW, idle->mode);
}

}  // namespace
