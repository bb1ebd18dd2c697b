#pragma once
// Side-by-side benchmarks: a case named "<Name>_Ours" is compared with the case of the same name
// and arguments ending "_Peer". By default every case runs 5 times, the runs interleaved in
// random order, and the medians count; after the usual table a ratio line per pair says how
// fast ours is beside the peer (above 1.00x: ours is faster). Flags on the command line replace
// the defaults. The ratios compare CPU time per iteration, or wall time for cases that use it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace hvbench {

class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions only the median counts; a single run counts as it is.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key.append("/").append(run.run_name.args);
      if (!run.run_name.threads.empty()) key.append("/").append(run.run_name.threads);
      // CPU time unless the case asked for wall time (threads, servers): on a shared machine
      // it leaves out the time other processes took the processor.
      const double time =
          run.run_name.time_type.empty() ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate || times_.count(key) == 0) times_[key] = time;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (time of the peer / time of ours; above 1.00x ours is faster):\n");
    for (const auto& [key, ours] : times_) {
      const size_t at = key.find("_Ours");
      if (at == std::string::npos) continue;
      std::string peer_key = key;
      peer_key.replace(at, 5, "_Peer");
      const auto peer = times_.find(peer_key);
      if (peer == times_.end() || ours <= 0) continue;
      std::string name = key;
      name.erase(at, 5);
      std::printf("  %-40s %6.2fx\n", name.c_str(), peer->second / ours);
    }
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the registered benchmarks with the defaults above and the pair report.
inline int Main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace hvbench
