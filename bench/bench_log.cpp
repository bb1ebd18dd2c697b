// bench-link: hv_core_runtime
// A log line against a plain fprintf of the same text to a file, from 1 and 8 threads. The
// logger has its file, so full buffers are written out (and rotated) as in the product; the
// lines are below the console threshold, as trace lines are.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/runtime/hv_log.h"

namespace {

std::string g_dir;
FILE* g_plain = nullptr;

void SetUpFiles() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/hv_bench_log.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  HVLogging::Init((g_dir + "/vpncore.log").c_str());
  g_plain = fopen((g_dir + "/plain.log").c_str(), "a");
  if (g_plain == nullptr) abort();
}

void BM_HVLogPrint(benchmark::State& state) {
  if (state.thread_index() == 0) SetUpFiles();
  int i = 0;
  for (auto _ : state) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[bench] line %d of thread %d, status %s", ++i,
               static_cast<int>(state.thread_index()), "ok");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainFprintf(benchmark::State& state) {
  if (state.thread_index() == 0) SetUpFiles();
  int i = 0;
  for (auto _ : state) {
    // The same line, time stamp included, as the logger writes it.
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    fprintf(g_plain, "[%02d:%02d:%02d][%s][%s][bench] line %d of thread %d, status %s\n",
            tm.tm_hour, tm.tm_min, tm.tm_sec, "trace", HV_LOG_TAG_DEV, ++i,
            static_cast<int>(state.thread_index()), "ok");
  }
  state.SetItemsProcessed(state.iterations());
}

// The bare fprintf, without working out the time of day.
void BM_PlainFprintfNoClock(benchmark::State& state) {
  if (state.thread_index() == 0) SetUpFiles();
  int i = 0;
  for (auto _ : state) {
    fprintf(g_plain, "[12:00:00][%s][%s][bench] line %d of thread %d, status %s\n", "trace",
            HV_LOG_TAG_DEV, ++i, static_cast<int>(state.thread_index()), "ok");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HVLogPrint)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainFprintf)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainFprintfNoClock)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  HVLogging::Flush(0);
  if (g_plain != nullptr) fclose(g_plain);
  if (!g_dir.empty()) {
    const std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
