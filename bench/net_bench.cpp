// Network lines in real time: a probe exchange and the start-up over the
// terminal-server daemon (ser2net in front of sonaria-sim's ptys) against the
// same over the ptys directly, and the console's CPU share of wall time
// during an insert with the machine on the network (sonaria-sim --listen).
// Each reports its figures, and the ratio, as counters of one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/bus_open.h"
#include "../tests/support/fresh_state.h"
#include "../tests/support/net_ports.h"
#include "bench_clock.h"
#include "net/tcp_serial_line.h"
#include "platform/console/console.h"
#include "platform/lines/tty_line.h"
#include "platform/pc/pc.h"
#include "sim/sim_machine.h"
#include "system/bus/bus_port.h"
#include "system/bus/commands.h"
#include "system/bus/exchange.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"
#include "system/sequences/cd_sequences.h"
#include "system/sequences/scan.h"

namespace {

// A file that can't be opened gives an empty string, so callers can poll for output before the
// file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls about every 10 ms and checks once more after the deadline, so a condition met during the
// last sleep still counts. With `ms` at 0, `done` is still called once.
bool WaitFor(const std::function<bool()>& done, int ms) {
  for (const double end = bench::WallSeconds() + ms * 1e-3; bench::WallSeconds() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A program in the background, its output in a file; killed at the end.
class Background {
 public:
  // `args` leaves out the program's own name, which is put in front below. The constructor returns
  // right after the fork, so the caller has to wait for whatever sign of readiness the program
  // gives.
  Background(const std::string& path, const std::vector<std::string>& args, const std::string& out) {
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(devnull, 0);
      dup2(fd, 1);
      dup2(devnull, 2);
      // The child would otherwise keep the parent's open descriptors, such as line connections or
      // pipes, across the exec. This runs after the dup2 calls, when the originals are no longer
      // needed.
      for (int i = 3; i < 1024; ++i) close(i);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the argument list by this null pointer.
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which would otherwise run or be written twice.
      _exit(127);
    }
  }
  ~Background() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure it has ended before the owner removes its files.
    waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same process a second time.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

std::string Sibling(const char* name) {
  char self[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
  // Keeps everything up to the last slash: /b/bench/net_bench becomes /b/bench/sonaria-sim. If the
  // link can't be read, "." has no slash, rfind's npos plus 1 wraps to 0, and the bare name is
  // left.
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

// sonaria-sim behind its ptys, and optionally ser2net in front of them.
struct Far {
  explicit Far(bool daemon) {
    char dirTemplate[] = "/tmp/sonaria-net-bench-XXXXXX";
    dir = mkdtemp(dirTemplate);
    sim = std::make_unique<Background>(Sibling("sonaria-sim"), std::vector<std::string>{"--link", dir + "/links"},
                                       dir + "/sim.out");
    // The ptys are used only after the simulator reports ready; it gets up to five seconds.
    ok = WaitFor([&] { return ReadFile(dir + "/sim.out").find("ready:") != std::string::npos; }, 5000);
    com[0] = dir + "/links/com1";
    com[1] = dir + "/links/com2";
    // Without the daemon, `com` keeps the pty paths, so the same measuring code runs over either
    // route.
    if (!daemon || !ok) return;
    const int port1 = testing_support::UnusedPort();
    int port2 = testing_support::UnusedPort();
    while (port2 == port1) port2 = testing_support::UnusedPort();
    // One connection per port: COM1 joins port1 to the first pty at 9600, COM2 joins port2 to the
    // second at 38400.
    std::ofstream yaml(dir + "/ser2net.yaml");
    for (int i = 0; i < 2; ++i)
      yaml << "connection: &com" << i + 1 << "\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << (i ? port2 : port1)
           << "\n  connector: serialdev," << com[i] << "," << (i ? "38400" : "9600") << "n81,local\n"
           << "  options:\n    mdns: false\n";
    // Closing flushes the text to the file before ser2net starts and reads it.
    yaml.close();
    server = std::make_unique<Background>(
        "/usr/sbin/ser2net", std::vector<std::string>{"-n", "-c", dir + "/ser2net.yaml", "-P", dir + "/ser2net.pid"},
        dir + "/ser2net.out");
    // A started process need not be accepting yet, so both ports must be listening before the URLs
    // are used.
    ok = WaitFor([&] { return testing_support::Listening(port1) && testing_support::Listening(port2); }, 5000);
    com[0] = "rfc2217://127.0.0.1:" + std::to_string(port1);
    com[1] = "rfc2217://127.0.0.1:" + std::to_string(port2);
  }
  ~Far() {
    // The daemon goes first because it sits on the simulator's ptys. Both must have ended before
    // the files go, and the files before the directories, since rmdir takes only empty ones.
    // Unlinking a file that was never made just fails.
    server.reset();
    sim.reset();
    for (const char* f : {"/sim.out", "/ser2net.yaml", "/ser2net.out", "/ser2net.pid"}) unlink((dir + f).c_str());
    rmdir((dir + "/links").c_str());
    rmdir(dir.c_str());
  }
  std::string dir, com[2];
  std::unique_ptr<Background> sim, server;
  bool ok = false;
};

// sonaria-sim --listen 0.
struct Listening {
  Listening() {
    char dirTemplate[] = "/tmp/sonaria-net-bench-XXXXXX";
    dir = mkdtemp(dirTemplate);
    sim = std::make_unique<Background>(Sibling("sonaria-sim"), std::vector<std::string>{"--listen", "0"},
                                       dir + "/sim.out");
    const std::string marker = "ready: COM1 rfc2217://127.0.0.1:";
    // Waits for the whole first line, not just the marker, so that a port number only partly
    // written isn't taken for the full one.
    ok = WaitFor([&] { return ReadFile(dir + "/sim.out").find('\n') != std::string::npos; }, 5000);
    const std::string text = ReadFile(dir + "/sim.out");
    // rfind from position 0 tests for a prefix. atoi then reads the digits after the marker and
    // stops at the first other character; any other text gives 0, which clears `ok` below.
    const int port = text.rfind(marker, 0) == 0 ? std::atoi(text.c_str() + marker.size()) : 0;
    ok = ok && port > 0;
    com[0] = "rfc2217://127.0.0.1:" + std::to_string(port);
    // COM2 is taken to be on the port after COM1's: 40001 for COM1 means 40002 here.
    com[1] = "rfc2217://127.0.0.1:" + std::to_string(port + 1);
  }
  ~Listening() {
    sim.reset();
    unlink((dir + "/sim.out").c_str());
    rmdir(dir.c_str());
  }
  std::string dir, com[2];
  std::unique_ptr<Background> sim;
  bool ok = false;
};

// A paced PC with COM1 and COM2 on `com` (tty paths or URLs) and the console
// on /dev/null, before anything of the system's start-up has run.
struct Rig {
  // The parameter is a reference to an array of exactly two, so an array of another size doesn't
  // compile.
  explicit Rig(const std::string (&com)[2]) {
    pc::BootConfig boot;
    boot.mode = pc::Clock::Mode::Paced;
    pc::Computer& machine = testing_support::ResetAll(boot);
    for (int i = 0; i < 2; ++i) {
      std::string error;
      if (pc::IsLineUrl(com[i])) {
        net[i] = pc::TcpSerialLine::Open(i + 1, *pc::ParseLineUrl(com[i], error), error);
        // The empty handler drops the line's notes, keeping them out of the benchmark's output.
        if (net[i]) net[i]->setNotes([](const std::string&) {});
        if (net[i]) net[i]->plugInto(machine);
      } else {
        host[i] = pc::TtyLine::Open(i + 1, com[i], error);
        if (host[i]) host[i]->setNotes([](const std::string&) {});
        if (host[i]) host[i]->plugInto(machine);
      }
      // Exactly one of the two pointers is tried per port, and one failure keeps `ok` false
      // whatever the other port does.
      ok = ok && (net[i] || host[i]);
    }
    in = open("/dev/null", O_RDONLY);
    out = open("/dev/null", O_WRONLY);
    pc::ConOpen({in, out, true, pc::WaitOnPc});
  }
  // The system's start-up up to the main menu.
  void startUp() {
    // The order matters: the bus is opened before it is resynchronised, and the scan needs a
    // working bus.
    SerialInit();
    testing_support::OpenBusAsStartUpDoes();
    BusResync();
    ScanHardware();
    CdOpenLink();
  }
  ~Rig() {
    pc::ConClose();
    close(in);
    close(out);
  }
  std::unique_ptr<pc::TcpSerialLine> net[2];
  std::unique_ptr<pc::TtyLine> host[2];
  int in = -1, out = -1;
  bool ok = true;
};

// Seconds per probe of the plate, after the start-up.
double ProbeSeconds(const std::string (&com)[2], int probes) {
  Rig rig(com);
  if (!rig.ok) return 0;
  // Connecting and start-up are over before the clock is read, so only the probes count. Twenty
  // probes in 0.4 s give 0.02 s each.
  rig.startUp();
  const double w0 = bench::WallSeconds();
  for (int i = 0; i < probes; ++i) benchmark::DoNotOptimize(MotorProbe(0xA0));
  return (bench::WallSeconds() - w0) / probes;
}

double StartUpSeconds(const std::string (&com)[2]) {
  Rig rig(com);
  if (!rig.ok) return 0;
  // The lines are already connected here, so connection time is left out and only the start-up
  // sequence is compared.
  const double w0 = bench::WallSeconds();
  rig.startUp();
  return bench::WallSeconds() - w0;
}

void BM_ProbeExchangeDaemonVsPty(benchmark::State& state) {
  for (auto _ : state) {
    double pty = 0, daemon = 0;
    {
      // Each `Far` has its own block, so the first simulator is stopped and its directory removed
      // before the second starts.
      Far far(false);
      if (!far.ok) return state.SkipWithError("sonaria-sim did not start");
      pty = ProbeSeconds(far.com, 20);
    }
    {
      Far far(true);
      if (!far.ok) return state.SkipWithError("ser2net did not start (is it installed?)");
      daemon = ProbeSeconds(far.com, 20);
    }
    state.counters["pty_ms"] = pty * 1e3;
    state.counters["daemon_ms"] = daemon * 1e3;
    // A run whose lines didn't open returns 0 seconds; the test avoids dividing by it.
    state.counters["daemon_over_pty"] = pty > 0 ? daemon / pty : 0;
  }
}
BENCHMARK(BM_ProbeExchangeDaemonVsPty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartUpDaemonVsPty(benchmark::State& state) {
  for (auto _ : state) {
    double pty = 0, daemon = 0;
    {
      Far far(false);
      if (!far.ok) return state.SkipWithError("sonaria-sim did not start");
      pty = StartUpSeconds(far.com);
    }
    {
      Far far(true);
      if (!far.ok) return state.SkipWithError("ser2net did not start (is it installed?)");
      daemon = StartUpSeconds(far.com);
    }
    state.counters["pty_s"] = pty;
    state.counters["daemon_s"] = daemon;
    state.counters["daemon_over_pty"] = pty > 0 ? daemon / pty : 0;
  }
}
BENCHMARK(BM_StartUpDaemonVsPty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console's own CPU (both its threads) over wall time while CD 5 goes
// into the drive, the machine on the network.
void BM_InsertOverNetworkCpuShare(benchmark::State& state) {
  for (auto _ : state) {
    Listening sim;
    if (!sim.ok) return state.SkipWithError("sonaria-sim --listen did not start");
    Rig rig(sim.com);
    if (!rig.ok) return state.SkipWithError("cannot connect to sonaria-sim");
    rig.startUp();
    // The simulator is a separate process, so its CPU time isn't in this figure.
    const bench::CpuShare share = bench::MeasureCpuShare([] { benchmark::DoNotOptimize(InsertCd(5)); });
    state.counters["wall_s"] = share.wallSeconds;
    state.counters["cpu_percent_of_wall"] = share.cpuPercentOfWall;
  }
}
BENCHMARK(BM_InsertOverNetworkCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
