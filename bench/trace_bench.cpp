// What tracing costs in fast mode: the same session (scan, then CD 5 in and
// out once, or twelve times as fast mode's speed is measured) with the lines
// untapped, with a tap that does nothing (an upper bound for
// the untapped check), recorded in batches (as --fast --trace does) and with
// one write per record (as paced mode does), interleaved in one run and
// given as ratios of wall time. Also the size of one insert's trace. The
// recorder sees the console's output too (its screen records), as in the
// program.
//
// Every measured session comes right after an untapped one, so that none
// pays for what the one before it left behind (a traced session's caches and
// file pages slow the next one down). The traced sessions append to one
// file, as a long fast run does; creating a file for each would make every
// first write the dear one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../tests/support/bus_open.h"
#include "../tests/support/fresh_state.h"
#include "bench_clock.h"
#include "platform/console/console.h"
#include "platform/pc/pc.h"
#include "sim/sim_machine.h"
#include "system/bus/exchange.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"
#include "system/sequences/cd_sequences.h"
#include "system/sequences/scan.h"
#include "trace/recorder.h"

namespace {

class NoTap : public pc::LineTap {
 public:
  void sent(uint8_t, pc::Time) override {}
  void received(uint8_t, pc::Time) override {}
  void modemLines(bool, bool, pc::Time) override {}
  void formatChanged(const pc::LineFormat&, pc::Time) override {}
  void gone(const std::string&, pc::Time) override {}
  void back(const std::string&, pc::Time) override {}
};

// What the console writes, into the recorder's screen records, as the program has it.
class ScreenTap : public pc::ConsoleTap {
 public:
  explicit ScreenTap(trace::Recorder& recorder) : recorder_(recorder) {}
  void keyRead(int) override {}
  void lineRead(std::string_view, const std::vector<int>&) override {}
  void wrote(std::string_view cp437) override { recorder_.screen(cp437); }
  void writing() override { recorder_.screenStarts(); }

 private:
  trace::Recorder& recorder_;
};

enum class Tap { Off, Nothing, Record, WriteThrough };

struct Result {
  double wall = 0, machine = 0;
  uint64_t insertBytes = 0, sessionBytes = 0;
};

// One session on a fresh PC in fast mode.
Result Session(Tap tap, int traceFd, int cycles) {
  pc::BootConfig boot;
  boot.mode = pc::Clock::Mode::Fast;
  pc::Computer& pcm = testing_support::ResetAll(boot);
  sim::SimMachine machine({});
  machine.plugInto(pcm);
  const int out = open("/dev/null", O_WRONLY);
  pc::ConOpen({0, out, true, pc::WaitOnPc});
  NoTap nothing;
  std::unique_ptr<trace::Recorder> recorder;
  std::unique_ptr<ScreenTap> screen;
  if (tap == Tap::Nothing) {
    pcm.setLineTap(1, &nothing);
    pcm.setLineTap(2, &nothing);
  }
  if (tap == Tap::Record || tap == Tap::WriteThrough) {
    auto file = std::make_unique<trace::TraceFile>(traceFd, "bench trace");
    file->setBatched(tap == Tap::Record);
    recorder = std::make_unique<trace::Recorder>(std::move(file), pcm.clock(), false);
    recorder->session("bench", "", {});
    // As the program has it: in fast mode the recorder is no device of the clock.
    pcm.setLineTap(1, &recorder->line(1));
    pcm.setLineTap(2, &recorder->line(2));
    recorder->setBeforeOwnRecord(pc::ConTapFlush);
    screen = std::make_unique<ScreenTap>(*recorder);
    pc::ConSetTap(screen.get());
  }
  Result r;
  const double w0 = bench::WallSeconds();
  const pc::Time m0 = pcm.clock().now();
  SerialInit();
  testing_support::OpenBusAsStartUpDoes();
  BusResync();
  ScanHardware();
  CdOpenLink();
  const uint64_t before = recorder ? recorder->file().bytesRecorded() : 0;
  benchmark::DoNotOptimize(InsertCd(5));
  if (recorder) r.insertBytes = recorder->file().bytesRecorded() - before;
  benchmark::DoNotOptimize(RemoveCd(5));
  for (int i = 1; i < cycles; ++i) {
    benchmark::DoNotOptimize(InsertCd(5));
    benchmark::DoNotOptimize(RemoveCd(5));
  }
  if (recorder) recorder->end(0, trace::EndCause::Program, "");
  r.wall = bench::WallSeconds() - w0;
  r.machine = static_cast<double>(pcm.clock().now() - m0) * 1e-9;
  if (recorder) r.sessionBytes = recorder->file().bytesRecorded();
  pcm.setLineTap(1, nullptr);
  pcm.setLineTap(2, nullptr);
  pc::ConSetTap(nullptr);
  pc::ConClose();
  close(out);
  return r;
}

void BM_TraceCostInFastMode(benchmark::State& state) {
  const int cycles = static_cast<int>(state.range(0));
  char path[] = "/tmp/sonaria-trace-bench-XXXXXX";
  const int traceFd = mkstemp(path);
  constexpr Tap kOrder[] = {Tap::Off, Tap::Nothing, Tap::Record, Tap::WriteThrough};
  // The file is cut back now and then, between sessions.
  constexpr size_t kRoundsPerFile = 64;
  double wall[4] = {0, 0, 0, 0}, machine[4] = {0, 0, 0, 0};
  Result last;
  size_t round = 0;
  for (auto _ : state) {
    // Each variant in each place of the round in turn, so none gains from its place.
    for (size_t k = 0; k < 4; ++k) {
      const Tap tap = kOrder[(k + round) % 4];
      (void)Session(Tap::Off, traceFd, cycles);
      const Result r = Session(tap, traceFd, cycles);
      wall[static_cast<int>(tap)] += r.wall;
      machine[static_cast<int>(tap)] += r.machine;
      if (tap == Tap::Record) last = r;
    }
    if (++round % kRoundsPerFile == 0 && ftruncate(traceFd, 0) == 0) lseek(traceFd, 0, SEEK_SET);
  }
  close(traceFd);
  unlink(path);
  const double off = wall[static_cast<int>(Tap::Off)];
  state.counters["noop_tap_over_off"] = wall[static_cast<int>(Tap::Nothing)] / off;
  state.counters["traced_over_off"] = wall[static_cast<int>(Tap::Record)] / off;
  state.counters["write_through_over_off"] = wall[static_cast<int>(Tap::WriteThrough)] / off;
  // Fast mode's speed itself, untraced and traced.
  state.counters["off_machine_s_per_wall_s"] = machine[static_cast<int>(Tap::Off)] / off;
  state.counters["traced_machine_s_per_wall_s"] =
      machine[static_cast<int>(Tap::Record)] / wall[static_cast<int>(Tap::Record)];
  state.counters["off_ms_per_session"] = 1e3 * off / static_cast<double>(state.iterations());
  state.counters["insert_trace_bytes"] = static_cast<double>(last.insertBytes);
  state.counters["session_trace_bytes"] = static_cast<double>(last.sessionBytes);
}
BENCHMARK(BM_TraceCostInFastMode)->ArgName("cycles")->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
