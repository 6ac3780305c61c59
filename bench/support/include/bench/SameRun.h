// Figures beside a reference measured in the same run. An absolute cost or
// latency moves with the machine and with what else runs on it; the same
// measure of a reference, taken in the same run and interleaved with ours in
// short slices so that both see the load of the same moments, gives a ratio
// that holds where the absolute figures move.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace qmbench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs slice s of every task for s = 0 .. slices-1; the order of the tasks
// turns by one each slice, so none always runs right after another warmed or
// cooled the caches. Returns each task's seconds summed over its slices;
// with perSlice, also each task's seconds of every slice.
inline std::vector<double> TimeInterleaved(std::size_t slices,
                                           const std::vector<std::function<void(std::size_t)>>& tasks,
                                           std::vector<std::vector<double>>* perSlice = nullptr) {
  std::vector<double> total(tasks.size(), 0.0);
  if (perSlice) perSlice->assign(tasks.size(), std::vector<double>(slices, 0.0));
  for (std::size_t s = 0; s < slices; ++s) {
    for (std::size_t k = 0; k < tasks.size(); ++k) {
      const std::size_t t = (s + k) % tasks.size();
      const auto t0 = Clock::now();
      tasks[t](s);
      const double took = SecondsSince(t0);
      total[t] += took;
      if (perSlice) (*perSlice)[t][s] = took;
    }
  }
  return total;
}

// The median of v (the upper one of an even count); 0 when empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// ours / reference; 0 when the reference took no measurable time.
inline double Ratio(double ours, double reference) { return reference > 0 ? ours / reference : 0.0; }

// The median over slices of ours[s] / reference[s]: the ratio of a task to
// its reference that a few slices stretched by the scheduler (another
// process ran meanwhile) do not move.
inline double MedianRatio(const std::vector<double>& ours, const std::vector<double>& reference) {
  std::vector<double> r;
  for (std::size_t s = 0; s < ours.size() && s < reference.size(); ++s) r.push_back(Ratio(ours[s], reference[s]));
  return Median(r);
}

}  // namespace qmbench
