#pragma once
// Wall and CPU time for the benchmarks that measure in real time.
#include <time.h>

#include <chrono>

namespace bench {

// The process's CPU time, every thread of it.
inline double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct CpuShare {
  double wallSeconds;
  double cpuPercentOfWall;
};

// How long `work` took, and how much of that the process spent on a CPU.
template <typename Work>
CpuShare MeasureCpuShare(Work&& work) {
  const double c0 = CpuSeconds();
  const double w0 = WallSeconds();
  work();
  const double wall = WallSeconds() - w0;
  return {wall, 100.0 * (CpuSeconds() - c0) / wall};
}

}  // namespace bench
