// bench-link: hv_core_runtime
// Our JSON dump and parse beside the value library's own on a gateway-reply-sized document.
// The dump runs on every command path, so it should stay at least as quick as the library's.
// Each side makes a new text (or value) per iteration, and both parse the same text; the
// figures are documents per second, since the two dumps differ in length (ours writes ", " and
// ": " separators).

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_pairs.h"
#include "core/runtime/hv_json.h"

namespace {

HVJSON Document() {
  HVJSON doc = HVJSONObject{
      {"errcode", "0"}, {"errmsg", "ok"}, {"vpn_host", "gw.example.test"}, {"vpn_port", 443}};
  HVJSON list = HVJSONArray{};
  for (int i = 0; i < 40; ++i) {
    list.push_back(HVJSONObject{{"name", "resource " + std::to_string(i)},
                                {"addr", "10.0." + std::to_string(i) + ".0/24"},
                                {"port", "1-65535"},
                                {"id", i},
                                {"weight", 0.5 + i},
                                {"enabled", i % 2 == 0},
                                {"note", "tab\tquote\"caf\xC3\xA9"}});
  }
  doc["data"] = HVJSONObject{{"list", list}, {"count", 40}};
  return doc;
}

void BM_Dump_Ours(benchmark::State& state) {
  HVJSON doc = Document();
  for (auto _ : state) {
    std::string out = hv_json_dump(doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Dump_Ours);

void BM_Dump_Peer(benchmark::State& state) {
  HVJSON doc = Document();
  for (auto _ : state) {
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Dump_Peer);

void BM_Parse_Ours(benchmark::State& state) {
  const std::string text = hv_json_dump(Document());
  std::string err;
  for (auto _ : state) {
    HVJSON v;
    hv_json_parse_text(v, text, err);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse_Ours);

void BM_Parse_Peer(benchmark::State& state) {
  const std::string text = hv_json_dump(Document());
  for (auto _ : state) {
    HVJSON v = HVJSON::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse_Peer);

}  // namespace

int main(int argc, char** argv) {
  return hvbench::Main(argc, argv);
}
