// Figures beside a reference measured in the same run. An absolute cost
// moves with the machine and with what else runs on it; the same measure of
// a reference, taken in the same run on the same input, interleaved with
// ours in short slices, gives a ratio that holds where the figures move.
//
// Figures are wall-clock time, as the audio thread lives it. Ratios compare
// CPU time: on a machine with more runnable threads than cores, the time a
// task waits while others take their turn lands in a few slices at random
// and swamps cheap tasks, while the time it spends on the CPU does not
// depend on who else is waiting.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace qmbench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds of the calling thread, plus those of the child processes it
// has waited for (user and system).
inline double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9 + seconds(children.ru_utime) + seconds(children.ru_stime);
}

struct Timing {
  double wall = 0;  // seconds
  double cpu = 0;   // CPU seconds (see CpuSeconds)
};

// Runs slice s of every task for s = 0 .. slices-1; the order of the tasks
// turns by one each slice, so none always runs right after another warmed or
// cooled the caches. Returns each task's times summed over its slices.
inline std::vector<Timing> TimeInterleaved(std::size_t slices,
                                           const std::vector<std::function<void(std::size_t)>>& tasks) {
  std::vector<Timing> total(tasks.size());
  for (std::size_t s = 0; s < slices; ++s) {
    for (std::size_t k = 0; k < tasks.size(); ++k) {
      const std::size_t t = (s + k) % tasks.size();
      const auto t0 = Clock::now();
      const double c0 = CpuSeconds();
      tasks[t](s);
      total[t].cpu += CpuSeconds() - c0;
      total[t].wall += SecondsSince(t0);
    }
  }
  return total;
}

// ours / reference; 0 when the reference took no measurable time.
inline double Ratio(double ours, double reference) { return reference > 0 ? ours / reference : 0.0; }
inline double CpuRatio(const Timing& ours, const Timing& reference) { return Ratio(ours.cpu, reference.cpu); }

}  // namespace qmbench
