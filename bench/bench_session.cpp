// bench-link: hv_core_engine
// Per-connection questions of the core thread: QueryServiceIdByDest (by address and by name)
// and IsBypassAddress, with 10 and 10,000 services (and as many bypass ranges). The peer is the
// plain walk over every service record, the textbook form of the address query. No query may
// allocate: every benchmark counts heap allocations inside its timed loop and fails on one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/engine/session/hv_session.h"

#include "bench/hv_bench_alloc.h"

namespace {

// The address of service i: 10.x.y.1, one per /24.
std::string ServiceIp(int i) {
  return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
}

// An online session with n services (one address and port 443 each) and n bypass ranges.
HVSession& Session(int n) {
  static HVSession* sessions[2] = {};
  HVSession*& s = sessions[n > 100 ? 1 : 0];
  if (s != nullptr) return *s;
  s = new HVSession();
  s->SetVpnServer("gw.test", 443, "gw.test");
  s->SetOnlineUserInfo(1, 0, "", "u", std::string(64, 'a').c_str(), 1, nullptr);
  HVJSONArray list;
  std::string bypass;
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", i + 1},
                    {"orig_servername", "svc" + std::to_string(i) + ".test"},
                    {"orig_serverip", ServiceIp(i)},
                    {"orig_typeport", "443"}});
    bypass += "100." + std::to_string(64 + i / 65536 % 64) + "." + std::to_string(i / 256 % 256) +
              "." + std::to_string(i % 256) + ",";
  }
  s->SetServiceList(list, 0);
  s->AddBypassAddresses(bypass.c_str());
  return *s;
}

void Finish(benchmark::State& state, long before) {
  const long allocations = g_hv_bench_allocations.load() - before;
  if (allocations != 0) state.SkipWithError("allocated inside the loop");
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["allocs"] = double(allocations);
}

// The last service's address: the plain walk visits every record before it.
HV_PEER_ADDR LastServiceDst(int n) {
  HV_PEER_ADDR dst{};
  dst.port = 443;
  hv_ip_pton(ServiceIp(n - 1).c_str(), &dst.ip);
  return dst;
}

void BM_QueryServiceIdByDest_Address(benchmark::State& state) {
  const int n = int(state.range(0));
  HVSession& s = Session(n);
  HV_PEER_ADDR dst = LastServiceDst(n);
  const long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.QueryServiceIdByDest("", 443, &dst));
  }
  Finish(state, before);
}
BENCHMARK(BM_QueryServiceIdByDest_Address)->Arg(10)->Arg(10000);

void BM_QueryServiceIdByDest_Name(benchmark::State& state) {
  const int n = int(state.range(0));
  HVSession& s = Session(n);
  const std::string host = "SVC" + std::to_string(n - 1) + ".test";
  const long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    HV_PEER_ADDR dst{};
    benchmark::DoNotOptimize(s.QueryServiceIdByDest(host.c_str(), 443, &dst));
  }
  Finish(state, before);
}
BENCHMARK(BM_QueryServiceIdByDest_Name)->Arg(10)->Arg(10000);

void BM_IsBypassAddress(benchmark::State& state) {
  const int n = int(state.range(0));
  HVSession& s = Session(n);
  HV_PEER_ADDR dst{};
  dst.port = 443;
  hv_ip_pton("100.64.0.9", &dst.ip);  // in the first bypass range
  HV_PEER_ADDR miss = LastServiceDst(n);
  const long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.IsBypassAddress(dst));
    benchmark::DoNotOptimize(s.IsBypassAddress(miss));
  }
  Finish(state, before);
}
BENCHMARK(BM_IsBypassAddress)->Arg(10)->Arg(10000);

// The table's indexed address lookup alone, and the peer: the walk over every record.
void BM_TableQueryAddress(benchmark::State& state) {
  const int n = int(state.range(0));
  HVServiceTablePtr table = Session(n).Services();
  HV_PEER_ADDR dst = LastServiceDst(n);
  const long before = g_hv_bench_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(table->QueryAddress(dst));
  Finish(state, before);
}
BENCHMARK(BM_TableQueryAddress)->Arg(10)->Arg(10000);

void BM_PeerLinearWalk(benchmark::State& state) {
  const int n = int(state.range(0));
  HVServiceTablePtr table = Session(n).Services();
  HV_PEER_ADDR dst = LastServiceDst(n);
  const long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    uint32_t found = 0;
    for (const HV_SESSION_SERVICE& svc : table->Records()) {
      bool hit = false;
      for (uint32_t i = 0; i < svc.ipv4.count && !hit; ++i) {
        if (svc.ipv4.ranges[i].start > dst.ip.addr.ipv4) break;
        hit = dst.ip.addr.ipv4 <= svc.ipv4.ranges[i].end;
      }
      if (hit && svc.id != 0 && svc.HasPort(dst.port)) {
        found = svc.id;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  Finish(state, before);
}
BENCHMARK(BM_PeerLinearWalk)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
