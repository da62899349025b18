// The console output of Google Benchmark, plus what a summary after the run
// needs: each benchmark's CPU time per iteration (the median over
// repetitions) and its counters, by name. Comparisons are made only between
// runs of the same process. Benchmarks meant for the summary take no
// arguments: their registered name is their key.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace kv::bench {

class Collector : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal and unless --benchmark_color=false (or no)
  // was given, as Google Benchmark's own console output does. Reads the
  // flags before benchmark::Initialize takes them out.
  Collector(int argc, char** argv) : ConsoleReporter(colour(argc, argv) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      // The name as registered, without the suffixes the run adds
      // ("/iterations:1", "/repeats:3", ...).
      const std::string name = r.run_name.function_name;
      seconds_[name].push_back(r.cpu_accumulated_time / static_cast<double>(r.iterations));
      for (const auto& [key, counter] : r.counters) counters_[name][key] = counter.value;
    }
  }

  // A benchmark calls this when its result must not be compared (its parser
  // refused the input, or it measured nothing).
  static void failed(const std::string& name) { failures().insert(name); }

  // CPU seconds per iteration; negative when the benchmark did not run.
  double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    if (it == seconds_.end() || failures().contains(name)) return -1;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  // A counter's value; negative when absent.
  double counter(const std::string& name, const std::string& key) const {
    auto it = counters_.find(name);
    if (it == counters_.end() || failures().contains(name)) return -1;
    auto c = it->second.find(key);
    return c == it->second.end() ? -1 : c->second;
  }

 private:
  static bool colour(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a == "--benchmark_color=false" || a == "--benchmark_color=no") return false;
      if (a == "--benchmark_color=true" || a == "--benchmark_color=yes") return true;
    }
    return isatty(STDOUT_FILENO) != 0;
  }
  static std::set<std::string>& failures() {
    static std::set<std::string> s;
    return s;
  }
  std::map<std::string, std::vector<double>> seconds_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

// A table cell: the number with the given format, or "-" when a side is missing.
inline std::string cell(double v, const char* format) {
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}
inline double ratio(double a, double b) { return a < 0 || b <= 0 ? -1 : a / b; }

// A bench program's main once its benchmarks are registered: runs them and
// prints the summary made from what was collected.
template <class Summary>
int run_with_summary(int argc, char** argv, Summary summary) {
  Collector collector(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&collector);
  summary(collector);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kv::bench
