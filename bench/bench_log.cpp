// bench-link: hv_core_runtime
// A log line beside a plain fprintf of the same line to a file, from 1 and 8 threads. Both build
// the same text with the same time stamp, cached per thread for the current second as the
// logger caches it. The logger has its file, so full buffers are written out (and rotated) as in
// the product; the lines are below the console threshold, as trace lines are.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bench/bench_pairs.h"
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

// "[hh:mm:ss]" of now, worked out once per second per thread.
const char* Stamp() {
  thread_local time_t cached = -1;
  thread_local char text[16];
  const time_t now = time(nullptr);
  if (now != cached) {
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(text, sizeof(text), "[%02d:%02d:%02d]", tm.tm_hour % 100, tm.tm_min % 100,
             tm.tm_sec % 100);
    cached = now;
  }
  return text;
}

void BM_Log_Ours(benchmark::State& state) {
  if (state.thread_index() == 0) SetUpFiles();
  int i = 0;
  for (auto _ : state) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[bench] line %d of thread %d, status %s", ++i,
               static_cast<int>(state.thread_index()), "ok");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Log_Peer(benchmark::State& state) {
  if (state.thread_index() == 0) SetUpFiles();
  int i = 0;
  for (auto _ : state) {
    fprintf(g_plain, "%s[%s][%s][bench] line %d of thread %d, status %s\n", Stamp(), "trace",
            HV_LOG_TAG_DEV, ++i, static_cast<int>(state.thread_index()), "ok");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Log_Ours)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Log_Peer)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = hvbench::Main(argc, argv);
  HVLogging::Flush(0);
  if (g_plain != nullptr) fclose(g_plain);
  if (!g_dir.empty()) {
    const std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  return rc;
}
