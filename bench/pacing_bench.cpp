// Paced time against the work it stands for: start-up, an insert and a
// remove, on the built-in machine and over ptys against sonaria-sim, each
// measured as paced wall time over the machine time the same work takes in
// fast mode, with the process's CPU over wall time. One run each; they take
// real time (about 25 s per machine).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../tests/support/bus_open.h"
#include "../tests/support/fresh_state.h"
#include "bench_clock.h"
#include "platform/console/console.h"
#include "platform/lines/tty_line.h"
#include "platform/pc/pc.h"
#include "sim/sim_machine.h"
#include "system/bus/exchange.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"
#include "system/sequences/cd_sequences.h"
#include "system/sequences/scan.h"

namespace {

using bench::CpuSeconds;
using bench::WallSeconds;

// Reads the clock of the current PC, so both readings of a span must come from the same Program.
double MachineSeconds() { return static_cast<double>(pc::Pc().now()) * 1e-9; }

// What one piece of work took.
struct Span {
  double machine = 0, wall = 0, cpu = 0;
};

template <typename F>
Span Measure(F&& work) {
  // Takes all three clocks around the same work. In fast mode `machine` can run far ahead of
  // `wall`; in paced mode the two are meant to stay close.
  const double m0 = MachineSeconds(), w0 = WallSeconds(), c0 = CpuSeconds();
  work();
  return {MachineSeconds() - m0, WallSeconds() - w0, CpuSeconds() - c0};
}

struct Spans {
  Span startUp, insert, remove;
};

// A fresh program: the PC in `mode`, the built-in machine on the ports that
// have no host line, the console on /dev/null.
class Program {
 public:
  // With no link directory both ports go to the built-in machine. Otherwise the ptys are opened as
  // com1 and com2 under it.
  Program(pc::Clock::Mode mode, const std::string& linkDir = {}) : sim_({}) {
    pc::BootConfig boot;
    boot.mode = mode;
    pc::Computer& machine = testing_support::ResetAll(boot);
    for (int com = 1; com <= 2 && !linkDir.empty(); ++com) {
      std::string error;
      lines_[com - 1] = pc::TtyLine::Open(com, linkDir + "/com" + std::to_string(com), error);
      if (!lines_[com - 1]) std::fprintf(stderr, "pacing_bench: %s\n", error.c_str());
    }
    // The flags say which ports the built-in machine takes, so the host lines have to be opened
    // before this call.
    sim_.plugInto(machine, !lines_[0], !lines_[1]);
    for (auto& line : lines_)
      if (line) {
        line->setNotes([](const std::string&) {});
        line->plugInto(machine);
      }
    in_ = open("/dev/null", O_RDONLY);
    out_ = open("/dev/null", O_WRONLY);
    pc::ConOpen({in_, out_, true, pc::WaitOnPc});
  }
  ~Program() {
    // The console is closed while its descriptors are still open.
    pc::ConClose();
    close(in_);
    close(out_);
  }

  // The steps build on each other: start-up readies the bus and the CD link, the insert puts CD 5
  // into the drive, and the remove takes that same CD out. Called once per Program, so each set of
  // figures begins with a fresh start-up.
  Spans run() {
    Spans s;
    s.startUp = Measure([] {
      SerialInit();
      testing_support::OpenBusAsStartUpDoes();
      BusResync();
      ScanHardware();
      CdOpenLink();
    });
    s.insert = Measure([] { benchmark::DoNotOptimize(InsertCd(5)); });
    s.remove = Measure([] { benchmark::DoNotOptimize(RemoveCd(5)); });
    return s;
  }

 private:
  sim::SimMachine sim_;
  std::unique_ptr<pc::TtyLine> lines_[2];
  int in_ = -1, out_ = -1;
};

// sonaria-sim serving its lines on ptys linked in a fresh directory.
class SimProcess {
 public:
  SimProcess() {
    char dirTemplate[] = "/tmp/pacing-bench-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    // The path is made before the fork because both sides use it: the child writes its output
    // there and the parent polls it.
    const std::string events = dir_ + "/events";
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(out, 1);
      dup2(devnull, 2);
      const std::string link = dir_ + "/links";
      // execl takes a variable argument list, so the closing null needs the cast to be passed as a
      // pointer.
      execl(SONARIA_SIM_BINARY, SONARIA_SIM_BINARY, "--link", link.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves the parent's copied exit handlers and buffers
      // alone.
      _exit(127);
    }
    // Up to 500 looks, 10 ms apart, give the simulator about five seconds to report ready. The
    // file is reopened each time to read it from the start.
    for (int i = 0; i < 500; ++i) {
      std::ifstream f(events);
      std::stringstream text;
      text << f.rdbuf();
      if (text.str().find("ready:") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SimProcess() {
    kill(pid_, SIGTERM);
    // The process must have ended before its files and directories are removed.
    waitpid(pid_, nullptr, 0);
    unlink((dir_ + "/events").c_str());
    rmdir((dir_ + "/links").c_str());
    rmdir(dir_.c_str());
  }
  std::string links() const { return dir_ + "/links"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

void Report(benchmark::State& state, const Spans& fast, const Spans& paced) {
  // Paced wall time over fast machine time: 11 s on the wall for work of 10 machine seconds gives
  // 1.1, or 10 percent lost to pacing and overhead.
  auto ratio = [](const Span& p, const Span& f) { return p.wall / f.machine; };
  state.counters["startup_wall_over_fast_machine"] = ratio(paced.startUp, fast.startUp);
  state.counters["insert_wall_over_fast_machine"] = ratio(paced.insert, fast.insert);
  state.counters["remove_wall_over_fast_machine"] = ratio(paced.remove, fast.remove);
  const double wall = paced.startUp.wall + paced.insert.wall + paced.remove.wall;
  const double machine = fast.startUp.machine + fast.insert.machine + fast.remove.machine;
  // Dividing the sums weights each piece by its length, so a long start-up counts for more than a
  // short remove.
  state.counters["all_wall_over_fast_machine"] = wall / machine;
  state.counters["insert_cpu_percent_of_wall"] = 100.0 * paced.insert.cpu / paced.insert.wall;
  // Unlike the ratios above, this sets the paced run's own machine clock against the wall, showing
  // how well the clock kept pace whatever the work took.
  state.counters["paced_machine_over_wall"] =
      (paced.startUp.machine + paced.insert.machine + paced.remove.machine) / wall;
}

// The temporary Program is destroyed before this returns, so its console is closed by the time a
// paced one is built.
Spans FastReference() { return Program(pc::Clock::Mode::Fast).run(); }

void BM_PacedBuiltIn(benchmark::State& state) {
  for (auto _ : state) {
    const Spans fast = FastReference();
    const Spans paced = Program(pc::Clock::Mode::Paced).run();
    Report(state, fast, paced);
  }
}
BENCHMARK(BM_PacedBuiltIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PacedOverPtys(benchmark::State& state) {
  for (auto _ : state) {
    // The reference is the built-in machine in fast mode here too, so both benchmarks are measured
    // against the same kind of baseline.
    const Spans fast = FastReference();
    // Started after the reference run and kept alive past the paced one, whose lines are open on
    // its ptys.
    SimProcess sim;
    const Spans paced = Program(pc::Clock::Mode::Paced, sim.links()).run();
    Report(state, fast, paced);
  }
}
BENCHMARK(BM_PacedOverPtys)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
