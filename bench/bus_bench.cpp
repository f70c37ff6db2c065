// How fast the emulated PC runs the module bus: machine seconds per wall
// second in fast mode, and the CPU share of a paced resynchronisation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>

#include <array>
#include <chrono>

#include "../tests/support/bus_open.h"
#include "../tests/support/fresh_state.h"
#include "../tests/support/scripted_line.h"
#include "platform/console/console.h"
#include "platform/pc/pc.h"
#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"

namespace {

// Sums the CPU time of all threads in the process, in seconds. Only the difference between two
// readings is used.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void OpenBus(pc::Clock::Mode mode, testing_support::ScriptedLine& line) {
  pc::BootConfig config;
  config.mode = mode;
  pc::Computer& m = testing_support::ResetAll(config);
  line.plugInto(m, 1);
  // Being static, the descriptor is opened on the first call and reused by later ones, so repeated
  // calls don't use up descriptors.
  static int devNull = open("/dev/null", O_WRONLY);
  pc::ConOpen({-1, devNull, true, pc::WaitOnPc});
  testing_support::OpenBusAsStartUpDoes();
}

void BM_FastResyncAndExchange(benchmark::State& state) {
  testing_support::ScriptedLine line;
  size_t sent = 0;
  // The reply goes out after every fourth byte because the frame below is four bytes long: bytes 1
  // to 3 get nothing, byte 4 gets the answer. The count covers everything sent on the line, not
  // just the frames.
  line.onByte = [&](uint8_t, pc::Time) {
    if (++sent % 4 == 0) line.send("A0ok01\r\n");
  };
  OpenBus(pc::Clock::Mode::Fast, line);
  // Both clocks are read after OpenBus, so opening the bus stays out of the two counters.
  const pc::Time sim0 = pc::Pc().now();
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    BusResync();
    for (uint8_t b : std::to_array<uint8_t>({0xA0, 0x01, 0x00, 0x02})) BusSendByte(b);
    benchmark::DoNotOptimize(ReadReply(0xA0, 0x01, true));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double sim = static_cast<double>(pc::Pc().now() - sim0) * 1e-9;
  // With 50 machine seconds run in 0.01 wall seconds this gives 5000.
  state.counters["sim_s_per_wall_s"] = sim / wall;
  state.counters["sim_s_per_iteration"] = sim / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FastResyncAndExchange)->Unit(benchmark::kMillisecond);

void BM_PacedResyncCpuShare(benchmark::State& state) {
  testing_support::ScriptedLine line;
  OpenBus(pc::Clock::Mode::Paced, line);
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) BusResync();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // With 0.03 CPU seconds spent over 1.5 wall seconds this gives 2.
  state.counters["cpu_percent_of_wall"] = 100.0 * (CpuSeconds() - cpu0) / wall;
}
BENCHMARK(BM_PacedResyncCpuShare)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
