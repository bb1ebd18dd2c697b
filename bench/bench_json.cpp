// bench-link: hv_core_runtime
// Our JSON dump and parse beside the value library's own on a gateway-reply-sized document.
// The dump runs on every command path, so it should stay at least as quick as the library's.

#include <benchmark/benchmark.h>

#include <string>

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

void BM_HVDump(benchmark::State& state) {
  HVJSON doc = Document();
  std::string out;
  for (auto _ : state) {
    out.clear();
    hv_json_dump(doc, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_HVDump);

void BM_LibraryDump(benchmark::State& state) {
  HVJSON doc = Document();
  std::string out;
  for (auto _ : state) {
    out = doc.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_LibraryDump);

void BM_HVParse(benchmark::State& state) {
  std::string text = hv_json_dump(Document());
  std::string err;
  for (auto _ : state) {
    HVJSON v;
    hv_json_parse_text(v, text, err);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HVParse);

void BM_LibraryParse(benchmark::State& state) {
  std::string text = hv_json_dump(Document());
  for (auto _ : state) {
    HVJSON v = HVJSON::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryParse);

}  // namespace

BENCHMARK_MAIN();
