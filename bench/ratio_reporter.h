// The console reporter of the benchmarks that print a ratio: it also keeps
// the mean real time of each benchmark that ran without an error (the
// median of the means when repeated), by its function name, and judges the
// ratio of two of them against a target.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/target.h"

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Repeated (--benchmark_repetitions), the median of the repetitions
      // counts, which comes after them.
      if ((run.run_type == Run::RT_Iteration && run.iterations > 0) ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;

  // The exit status of a benchmark program: 0 when the mean time of `ours`
  // over that of `base` is within the target; 1 when above it, or when
  // either benchmark gave no time (named on standard error).
  int Verdict(const char* figure, const std::string& ours, const std::string& base, double target) const {
    for (const std::string* name : {&ours, &base}) {
      auto found = times.find(*name);
      if (found == times.end() || found->second <= 0) {
        std::fprintf(stderr, "missed: %s: the benchmark %s gave no time\n", figure, name->c_str());
        return 1;
      }
    }
    return WithinTarget(figure, times.at(ours) / times.at(base), target) ? 0 : 1;
  }
};

}  // namespace bench
