// Whole-machine runs: the start-up scan, and the CD sequences, in machine
// time against wall time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../tests/support/bus_open.h"
#include "../tests/support/fresh_state.h"
#include "bench_clock.h"
#include "platform/console/console.h"
#include "platform/pc/pc.h"
#include "sim/sim_machine.h"
#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"
#include "system/display/display.h"
#include "system/sequences/cd_sequences.h"
#include "system/sequences/scan.h"

namespace {

// A fresh PC and machine with the bus open and resynchronised, keys waiting on
// the console's input.
struct Rig {
  // The machine is built first, then plugged into the fresh PC before the console, serial port and
  // bus are opened, so it is there to answer the resynchronisation at the end.
  explicit Rig(const sim::SimConfig& config, pc::Clock::Mode mode, const std::string& keys = {}) : machine(config) {
    pc::BootConfig boot;
    boot.mode = mode;
    pc::Computer& pcm = testing_support::ResetAll(boot);
    machine.plugInto(pcm);
    int fds[2];
    if (pipe(fds) == 0) {
      (void)!write(fds[1], keys.data(), keys.size());
      // Closing the write end lets a reader see end of file once the keys are used up. With no
      // keys, the input is at its end from the start.
      close(fds[1]);
      in = fds[0];
    }
    out = open("/dev/null", O_WRONLY);
    pc::ConOpen({in, out, true, pc::WaitOnPc});
    SerialInit();
    testing_support::OpenBusAsStartUpDoes();
    BusResync();
  }
  // The console is closed before the descriptors it was opened with.
  ~Rig() {
    pc::ConClose();
    close(in);
    close(out);
  }
  sim::SimMachine machine;
  int in = -1, out = -1;
};

void BM_ScanAllPresent(benchmark::State& state) {
  double sim = 0;
  for (auto _ : state) {
    // A new rig for each pass means that no scan starts from what the last one found. Building it
    // counts in the benchmark's own time but not in the counter.
    Rig rig({}, pc::Clock::Mode::Fast);
    const pc::Time t0 = pc::Pc().now();
    ScanHardware();
    sim += static_cast<double>(pc::Pc().now() - t0) * 1e-9;
  }
  state.counters["sim_s_per_scan"] = sim / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScanAllPresent)->Unit(benchmark::kMillisecond);

void BM_ScanAllAbsent(benchmark::State& state) {
  sim::SimConfig config;
  // Every known module address is marked absent, so the scan meets no module at all.
  config.absent.insert(std::begin(sim::kModuleAddresses), std::end(sim::kModuleAddresses));
  double sim = 0;
  for (auto _ : state) {
    Rig rig(config, pc::Clock::Mode::Fast, "jjjjj");
    const pc::Time t0 = pc::Pc().now();
    // The halt is the expected end here. Catching it lets the machine time up to that point be
    // added and the rig be torn down normally.
    try {
      ScanHardware();  // ends with "Keine Hardware gefunden !"
    } catch (const pc::HaltException&) {
    }
    sim += static_cast<double>(pc::Pc().now() - t0) * 1e-9;
  }
  state.counters["sim_s_per_scan"] = sim / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScanAllAbsent)->Unit(benchmark::kMillisecond);

void BM_TwelveInsertsAndRemovesFast(benchmark::State& state) {
  double sim = 0, wall = 0;
  for (auto _ : state) {
    Rig rig({}, pc::Clock::Mode::Fast);
    ScanHardware();
    CdOpenLink();
    // Start-up, scan and link opening are done by now, so both clocks cover just the 24 CD
    // sequences.
    const pc::Time t0 = pc::Pc().now();
    const double w0 = bench::WallSeconds();
    // Each CD is taken out before the next goes in, so every insert follows a completed remove.
    for (uint8_t n = 1; n <= 12; ++n) {
      benchmark::DoNotOptimize(InsertCd(n));
      benchmark::DoNotOptimize(RemoveCd(n));
    }
    sim += static_cast<double>(pc::Pc().now() - t0) * 1e-9;
    wall += bench::WallSeconds() - w0;
  }
  state.counters["sim_s"] = sim / static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
  // A ratio of totals, not a mean of per-pass ratios: 600 machine seconds in 0.02 wall seconds
  // give 30,000.
  state.counters["machine_s_per_wall_s"] = sim / wall;  // goal: at least 30,000
}
BENCHMARK(BM_TwelveInsertsAndRemovesFast)->Unit(benchmark::kMillisecond);

void BM_OneInsertPacedCpuShare(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig({}, pc::Clock::Mode::Paced);
    ScanHardware();
    CdOpenLink();
    // Only the insert is inside the measured call; the rig, scan and link opening come before it.
    const bench::CpuShare share = bench::MeasureCpuShare([] { benchmark::DoNotOptimize(InsertCd(5)); });
    state.counters["wall_s"] = share.wallSeconds;
    state.counters["cpu_percent_of_wall"] = share.cpuPercentOfWall;
  }
}
BENCHMARK(BM_OneInsertPacedCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
