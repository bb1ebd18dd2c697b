// bench-link: hv_core_engine
// The full tunnel's per-packet inspection (InspectAppPacket) on packets that go on to the
// gateway: UDP and TCP at 64 and 1400 bytes into a filter table of a few hundred blocks, and the
// down-going check (InspectVpnPacket). The peer is the flow-key parse alone, the least any
// inspection must do. The timed loops must not allocate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"
#include "core/net/hv_net_nat.h"

#include "bench/hv_bench_alloc.h"

namespace {

// One shared setup installed as the global session. It is marked with uid 1 and has a filter of
// 250 IPv4 ranges, 10.i.0.0 to 10.i.127.255. Its tunnel address is the one the test packets use as
// their source.
struct World {
  HVSession session;
  HVTapTunnelNC nc;
  HV_TAP_CTX ctx{};
  World() {
    g_hv_session = &session;
    session.SetUid(1);
    auto filter = std::make_shared<HV_SESSION_TABLES>();
    for (int i = 0; i < 250; ++i) {
      const std::string start = "10." + std::to_string(i) + ".0.0";
      const std::string end = "10." + std::to_string(i) + ".127.255";
      filter->v4.AddRangeText(start.c_str(), end.c_str());
    }
    session.NC().SetFilter(filter);
    session.NC().SetUtunAddress("10.255.0.7", nullptr);
    ctx.mode = HV_TAP_MODE_NC;
    ctx.owner = &nc;
  }
};

World& Get() {
  // Built once on first use and never destroyed, so every benchmark shares it and no teardown runs
  // at exit.
  static World* w = new World();
  return *w;
}

std::vector<uint8_t> Packet(size_t total, uint8_t proto) {
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = proto;
  const uint8_t src[4] = {10, 255, 0, 7};
  const uint8_t dst[4] = {10, 200, 1, 9};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  p[20] = 0xC7;
  p[22] = 0x01;
  p[23] = 0xBB;
  if (proto == 6) {
    p[32] = 0x50;
    p[33] = 0x10;  // ACK
  } else {
    p[24] = uint8_t((total - 20) >> 8);
    p[25] = uint8_t(total - 20);
  }
  return p;
}

// Any allocation counted since before, that is during the timed loop, marks the run as failed
// instead of giving a figure.
void Finish(benchmark::State& state, long before) {
  const long allocations = g_hv_bench_allocations.load() - before;
  if (allocations != 0) state.SkipWithError("the timed loop allocated");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_InspectAppPacket(benchmark::State& state) {
  World& w = Get();
  std::vector<uint8_t> p = Packet(size_t(state.range(0)), uint8_t(state.range(1)));
  // Snapshot taken after Get() and Packet(), so their allocations are not counted.
  const long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    bool forward = w.nc.InspectAppPacket(&w.ctx, p.data(), p.size());
    benchmark::DoNotOptimize(forward);
  }
  Finish(state, before);
}

void BM_InspectVpnPacket(benchmark::State& state) {
  World& w = Get();
  std::vector<uint8_t> p = Packet(size_t(state.range(0)), 17);
  const long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    bool kept = w.nc.InspectVpnPacket(p.data(), p.size());
    benchmark::DoNotOptimize(kept);
  }
  Finish(state, before);
}

void BM_ParseQuintupleOnly(benchmark::State& state) {
  std::vector<uint8_t> p = Packet(size_t(state.range(0)), 17);
  HV_IP_QUINTUPLE q;
  const long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    HVNetNAT::ParseQuintuple(&q, p.data(), p.size(), 0);
    benchmark::DoNotOptimize(q);
  }
  Finish(state, before);
}

}  // namespace

// The arguments are the total length and the IP protocol: 17 for UDP, 6 for TCP.
BENCHMARK(BM_InspectAppPacket)->Args({64, 17})->Args({1400, 17})->Args({64, 6})->Args({1400, 6});
BENCHMARK(BM_InspectVpnPacket)->Arg(64)->Arg(1400);
BENCHMARK(BM_ParseQuintupleOnly)->Arg(64)->Arg(1400);

BENCHMARK_MAIN();
