// What tracing costs in fast mode: the same session (scan, CD 5 in and out)
// with the lines untapped, with a tap that does nothing (an upper bound for
// the untapped check), recorded to a file in batches (as --fast --trace
// does) and with one write per record (as paced mode does), interleaved in
// one run and given as ratios of wall time. Also the size of one insert's
// trace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench_clock.h"
#include "../tests/support/bus_open.h"
#include "../tests/support/fresh_state.h"
#include "bus/exchange.h"
#include "bus/scan.h"
#include "cdlink/cd_protocol.h"
#include "cdlink/serial_port.h"
#include "platform/console.h"
#include "platform/pc.h"
#include "sequences/cd_sequences.h"
#include "sim/sim_machine.h"
#include "trace/recorder.h"

namespace {

class NoTap : public pc::LineTap {
 public:
  void sent(uint8_t, pc::Time) override {}
  void received(uint8_t, pc::Time) override {}
  void modemLines(bool, bool, pc::Time) override {}
  void formatChanged(const pc::LineFormat&, pc::Time) override {}
  void gone(const std::string&, pc::Time) override {}
};

enum class Tap { Off, Nothing, Record, WriteThrough };

struct Result {
  double wall = 0;
  uint64_t insertBytes = 0, sessionBytes = 0;
};

// One session on a fresh PC in fast mode.
Result Session(Tap tap, const std::string& tracePath) {
  pc::BootConfig boot;
  boot.mode = pc::Clock::Mode::Fast;
  pc::Machine& pcm = testing_support::ResetAll(boot);
  sim::SimMachine machine({});
  machine.plugInto(pcm);
  const int out = open("/dev/null", O_WRONLY);
  pc::ConOpen({0, out, true, pc::WaitOnPc});
  NoTap nothing;
  std::unique_ptr<trace::Recorder> recorder;
  if (tap == Tap::Nothing) {
    pcm.setLineTap(1, &nothing);
    pcm.setLineTap(2, &nothing);
  }
  if (tap == Tap::Record || tap == Tap::WriteThrough) {
    std::string error;
    auto file = trace::TraceFile::Create(tracePath, error);
    file->setBatched(tap == Tap::Record);
    recorder = std::make_unique<trace::Recorder>(std::move(file), pcm.clock(), false);
    recorder->session("bench", "", {});
    pcm.setLineTap(1, &recorder->line(1));
    pcm.setLineTap(2, &recorder->line(2));
  }
  Result r;
  const double w0 = bench::WallSeconds();
  SerialInit();
  testing_support::OpenBusAsStartUpDoes();
  BusResync();
  ScanHardware();
  CdOpenLink();
  const uint64_t before = recorder ? recorder->file().bytesRecorded() : 0;
  benchmark::DoNotOptimize(InsertCd(5));
  if (recorder) r.insertBytes = recorder->file().bytesRecorded() - before;
  benchmark::DoNotOptimize(RemoveCd(5));
  if (recorder) recorder->end(0, trace::EndCause::Program, "");
  r.wall = bench::WallSeconds() - w0;
  if (recorder) r.sessionBytes = recorder->file().bytesRecorded();
  pcm.setLineTap(1, nullptr);
  pcm.setLineTap(2, nullptr);
  pc::ConClose();
  close(out);
  return r;
}

void BM_TraceCostInFastMode(benchmark::State& state) {
  char path[] = "/tmp/sonaria-trace-bench-XXXXXX";
  close(mkstemp(path));
  constexpr Tap kOrder[] = {Tap::Off, Tap::Nothing, Tap::Record, Tap::WriteThrough};
  double wall[4] = {0, 0, 0, 0};
  Result last;
  size_t round = 0;
  for (auto _ : state) {
    // Each variant in each place of the round in turn, so none gains from its place.
    for (size_t k = 0; k < 4; ++k) {
      const Tap tap = kOrder[(k + round) % 4];
      const Result r = Session(tap, path);
      wall[static_cast<int>(tap)] += r.wall;
      if (tap == Tap::Record) last = r;
    }
    ++round;
  }
  unlink(path);
  const double off = wall[static_cast<int>(Tap::Off)];
  state.counters["noop_tap_over_off"] = wall[static_cast<int>(Tap::Nothing)] / off;
  state.counters["traced_over_off"] = wall[static_cast<int>(Tap::Record)] / off;
  state.counters["write_through_over_off"] = wall[static_cast<int>(Tap::WriteThrough)] / off;
  state.counters["off_ms_per_session"] = 1e3 * off / static_cast<double>(state.iterations());
  state.counters["insert_trace_bytes"] = static_cast<double>(last.insertBytes);
  state.counters["session_trace_bytes"] = static_cast<double>(last.sessionBytes);
}
BENCHMARK(BM_TraceCostInFastMode)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
