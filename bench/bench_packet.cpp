// bench-link: hv_core_net
// Per-packet work of the full tunnel: flow-key parsing and IPv4 translation with all checksums
// recomputed, on 64- and 1400-byte TCP packets. The peer is a plain byte-wise RFC 1071
// recompute of the same checksums, the textbook form, called like ours (never inlined into the
// loop). Translation must not allocate: every benchmark counts heap allocations inside its
// timed loop and fails when there is one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bench/bench_pairs.h"
#include "core/net/hv_net_nat.h"

#include "bench/hv_bench_alloc.h"

namespace {

uint16_t Get16(const uint8_t* p) {
  return uint16_t((p[0] << 8) | p[1]);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint16_t RefChecksum(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
  if (n % 2 != 0) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 TCP packet of the given total size with valid checksums.
std::vector<uint8_t> TcpPacket(size_t total) {
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45;
  Put16(&p[2], uint16_t(total));
  p[8] = 64;
  p[9] = 6;
  const uint8_t src[4] = {10, 0, 0, 2};
  const uint8_t dst[4] = {10, 0, 0, 1};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  Put16(&p[20], 51000);
  Put16(&p[22], 443);
  p[32] = 0x50;
  p[33] = 0x18;
  for (size_t i = 40; i < total; ++i) p[i] = uint8_t(i * 7);
  HVNetNAT::IPv4Translate(p.data(), p.size(), nullptr, nullptr);
  return p;
}

void Finish(benchmark::State& state, long allocations_before) {
  long allocations = g_hv_bench_allocations.load() - allocations_before;
  if (allocations != 0) state.SkipWithError("allocated inside the loop");
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["allocs"] = double(allocations);
}

void BM_ParseQuintuple(benchmark::State& state) {
  std::vector<uint8_t> p = TcpPacket(size_t(state.range(0)));
  HV_IP_QUINTUPLE q;
  long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    HVNetNAT::ParseQuintuple(&q, p.data(), p.size(), 0);
    benchmark::DoNotOptimize(q);
  }
  Finish(state, before);
}

void BM_IPv4Translate_Ours(benchmark::State& state) {
  std::vector<uint8_t> p = TcpPacket(size_t(state.range(0)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("172.16.0.9");
  a.sin_port = htons(40000);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = inet_addr("192.168.7.7");
  long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    HVNetNAT::IPv4Translate(p.data(), p.size(), &a, &b);
    benchmark::DoNotOptimize(p.data());
    benchmark::ClobberMemory();
  }
  Finish(state, before);
}

// Peer: the same rewrite with the textbook byte-wise checksum, a call of its own as ours is.
__attribute__((noinline)) void ReferenceTranslate(uint8_t* d, size_t size, const uint8_t na[4],
                                                  const uint8_t nb[4]) {
  memcpy(d + 12, na, 4);
  memcpy(d + 16, nb, 4);
  Put16(d + 20, 40000);
  Put16(d + 10, 0);
  Put16(d + 10, RefChecksum(d, 20, 0));
  size_t len = size - 20;
  uint32_t pseudo =
      Get16(d + 12) + Get16(d + 14) + Get16(d + 16) + Get16(d + 18) + 6 + uint32_t(len);
  Put16(d + 36, 0);
  Put16(d + 36, RefChecksum(d + 20, len, pseudo));
}

void BM_IPv4Translate_Peer(benchmark::State& state) {
  std::vector<uint8_t> p = TcpPacket(size_t(state.range(0)));
  const uint8_t na[4] = {172, 16, 0, 9};
  const uint8_t nb[4] = {192, 168, 7, 7};
  long before = g_hv_bench_allocations.load();
  for (auto _ : state) {
    ReferenceTranslate(p.data(), p.size(), na, nb);
    benchmark::DoNotOptimize(p.data());
    benchmark::ClobberMemory();
  }
  Finish(state, before);
}

BENCHMARK(BM_ParseQuintuple)->Arg(64)->Arg(1400);
BENCHMARK(BM_IPv4Translate_Ours)->Arg(64)->Arg(1400);
BENCHMARK(BM_IPv4Translate_Peer)->Arg(64)->Arg(1400);

}  // namespace

int main(int argc, char** argv) {
  return hvbench::Main(argc, argv);
}
