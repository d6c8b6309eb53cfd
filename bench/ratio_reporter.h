// Benchmarks report ratios against a baseline measured in the same run; this
// console reporter remembers each run's time and prints the ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvik::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // "numerator / denominator", both benchmark names (with their arguments,
  // e.g. "BM_Decode/10000"), and the goal printed beside the ratio.
  struct Ratio {
    std::string label;
    std::string numerator;
    std::string denominator;
    std::string goal;
  };

  explicit RatioReporter(std::vector<Ratio> ratios, std::function<void(RatioReporter&)> epilogue = {})
      : ratios_(std::move(ratios)), epilogue_(std::move(epilogue)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      times_[name] = run.GetAdjustedRealTime();
      if (!run.report_label.empty()) labels_[name] = run.report_label;
      for (const auto& [key, counter] : run.counters) counters_[name][key] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& ratio : ratios_) {
      if (!times_.count(ratio.numerator) || !times_.count(ratio.denominator)) continue;
      std::printf("ratio %s = %.3f (goal %s)\n", ratio.label.c_str(),
                  times_[ratio.numerator] / times_[ratio.denominator], ratio.goal.c_str());
    }
    if (epilogue_) epilogue_(*this);
  }

  // The time of a benchmark that ran, or a negative number.
  [[nodiscard]] double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }
  [[nodiscard]] std::string label(const std::string& name) const {
    auto it = labels_.find(name);
    return it == labels_.end() ? std::string() : it->second;
  }
  // A counter of a benchmark that ran, or a negative number.
  [[nodiscard]] double counter(const std::string& name, const std::string& key) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return -1;
    auto found = it->second.find(key);
    return found == it->second.end() ? -1 : found->second;
  }

 private:
  std::vector<Ratio> ratios_;
  std::function<void(RatioReporter&)> epilogue_;
  std::map<std::string, double> times_;
  std::map<std::string, std::string> labels_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

// The main() of a benchmark program that reports ratios.
inline int runBenchmarks(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace orvik::bench
