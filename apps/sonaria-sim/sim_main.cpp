// sonaria-sim: the simulated machine on its own, behind two kernel ptys, so
// that the program drives it over real ttys:
//   sonaria-sim --link DIR [machine options]
//   sonaria --com1 DIR/com1 --com2 DIR/com2
// DIR/com1 (module bus) and DIR/com2 (CD drive) are symbolic links to the
// slave sides; they are removed again whatever signal ends the simulation,
// and so is DIR when the sim made it.
// A lock in DIR keeps a second sim off while this one runs.
// Or on the network, as RFC 2217 servers (sim/rfc2217_port.h):
//   sonaria-sim --listen [HOST:]PORT [machine options]
//   sonaria --com1 rfc2217://HOST:PORT --com2 rfc2217://HOST:PORT+1
// There DTR and RTS come across, and a DTR low resets the bus's receivers.
//
// A pty carries no modem lines, so DTR never resets the bus's receivers here:
// the bus's own resync on a bad end byte and the program's drain bring the
// line back in step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/machine_options.h"
#include "common/program.h"
#include "platform/exit/exit_chain.h"
#include "platform/lines/net_module.h"
#include "platform/lines/net_url.h"
#include "platform/posix.h"
#include "platform/time/clock.h"
#include "sim/cd_drive.h"
#include "sim/link_dir.h"
#include "sim/module_bus.h"
#include "sim/pty_line.h"
#include "sim/rfc2217_port.h"
#include "sim/sim_loop.h"
#include "sim/sim_machine.h"
#include "sim/sim_view.h"
#include "trace/recorder.h"
#include "web/web_view.h"

namespace {

volatile std::sig_atomic_t g_suspend = 0;
volatile std::sig_atomic_t g_resized = 0;
void OnSuspend(int) { g_suspend = 1; }

// What a crash (or abort) must not leave behind: the view's terminal state
// and links to ptys the kernel will hand out again.
const sim::ViewTerminal* g_rescueView = nullptr;
const char* g_rescueLinks[2] = {nullptr, nullptr};

void RescueAfterCrash() {
  if (g_rescueView) g_rescueView->rescue();
  for (const char* link : g_rescueLinks)
    if (link) unlink(link);
}
void OnResize(int) { g_resized = 1; }

struct SimOptions {
  std::string dir;
  std::optional<pc::LineUrl> listen;
  std::optional<pc::LineUrl> http;
  pc::TlsFiles tls;  // --tls-cert, --tls-key, --tls-ca
  std::optional<std::string> trace;
  bool traceOverwrite = false;
  sim::SimConfig machine;
  bool simState = false;
};

std::string Usage(const std::string& program) {
  return "usage: " + program +
         " --link DIR | --listen [HOST:]PORT [options]\n"
         "  --link DIR             make DIR/com1 (module bus) and DIR/com2 (CD drive), links\n"
         "                         to the ptys for sonaria's --com1 and --com2\n"
         "  --listen [HOST:]PORT   serve COM1 on PORT and COM2 on PORT+1 as RFC 2217 servers,\n"
         "                         one client each, on 127.0.0.1 unless HOST is given\n"
         "                         (PORT 0: two free ports, named in the ready line)\n"
         "  --http [HOST:]PORT     beside either: the machine drawn live in a web browser, on\n"
         "                         127.0.0.1 unless HOST is given (PORT 0: a free one); the\n"
         "                         page's address, with its token, follows the ready line\n"
         "  --tls-cert FILE        with --listen: serve inside TLS with this certificate\n"
         "  --tls-key FILE         ... and its private key (PEM, no passphrase)\n"
         "  --tls-ca FILE          ... and let in only clients whose certificate this CA\n"
         "                         signed\n" +
         MachineUsageText() +
         "  --sim-state            at the end, the machine's state as JSON on stderr\n"
         "  --trace FILE           every byte on both lines, decoded, as JSON Lines; a file\n"
         "                         that holds something already is refused\n"
         "  --trace-overwrite      replace the --trace file however much it holds\n"
         "  --help, --version\n"
         "Exit codes:\n"
         "  0    ended by a signal\n"
         "  1    it could not start, or its lines failed\n"
         "  2    bad command line; --help or --version cannot be written\n"
         "  4    an output is incomplete: --trace, the log on stdout or --sim-state\n"
         "       (a write failed; said when it did, where it can be)\n"
         "  5    out of memory: stopped, the ptys and the terminal put back, the\n"
         "       trace ended\n";
}

// The machine ran as it should, but its trace (or its log, or --sim-state)
// could not be written whole.
constexpr int kTraceIncompleteCode = 4;

constexpr app::Program kProgram("sonaria-sim", &Usage);

// The options, or the exit code when the program ends here (usage, help, version).
std::optional<int> ParseArgs(const std::vector<std::string>& given, SimOptions& o) {
  bool haveDir = false;
  std::set<size_t> attached;  // values given as --name=value
  const std::vector<std::string> args = app::SplitLongOptions(given, attached);
  for (size_t i = 0; i < args.size(); ++i) {
    const size_t at = i;
    const std::string& a = args[i];
    std::string error;
    if (ParseMachineOption(args, i, o.machine, error)) {
      if (!error.empty()) return kProgram.usageError(error);
      if (attached.count(at + 1) && i == at) return kProgram.usageError(a + " takes no value");
      continue;
    }
    if (a == "--link") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return kProgram.usageError("--link needs a directory");
      o.dir = args[++i];
      haveDir = true;
    } else if (a == "--listen") {
      if (i + 1 >= args.size()) return kProgram.usageError("--listen needs [HOST:]PORT");
      std::string why;
      o.listen = pc::ParseListenAddress(args[++i], why);
      if (!o.listen) return kProgram.usageError("--listen: " + why);
      if (o.listen->port == 65535) return kProgram.usageError("--listen: PORT+1 must be a port too");
    } else if (a == "--http") {
      if (i + 1 >= args.size()) return kProgram.usageError("--http needs [HOST:]PORT");
      std::string why;
      o.http = pc::ParseListenAddress(args[++i], why);
      if (!o.http) return kProgram.usageError("--http: " + why);
    } else if (a == "--tls-cert" || a == "--tls-key" || a == "--tls-ca") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return kProgram.usageError(a + " needs a file");
      (a == "--tls-cert" ? o.tls.cert : a == "--tls-key" ? o.tls.key : o.tls.ca) = args[++i];
    } else if (a == "--sim-state") {
      o.simState = true;
    } else if (a == "--trace") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return kProgram.usageError("--trace needs a file");
      o.trace = args[++i];
    } else if (a == "--trace-overwrite") {
      o.traceOverwrite = true;
    } else if (a == "--help" || a == "-h") {
      return kProgram.help();
    } else if (a == "--version") {
      return kProgram.version();
    } else {
      return kProgram.unknownOption(a);
    }
    if (attached.count(at + 1) && i == at) return kProgram.usageError(a + " takes no value");
  }
  if (haveDir && o.listen) return kProgram.usageError("--link and --listen exclude each other");
  if (!haveDir && !o.listen) return kProgram.usageError("--link DIR or --listen [HOST:]PORT is needed");
  const bool tls = !o.tls.cert.empty() || !o.tls.key.empty() || !o.tls.ca.empty();
  if (tls && !o.listen) return kProgram.usageError("--tls-cert, --tls-key and --tls-ca go with --listen");
  if (tls && (o.tls.cert.empty() || o.tls.key.empty()))
    return kProgram.usageError("serving TLS needs both --tls-cert FILE and --tls-key FILE");
  if (tls) {
    o.listen->tls = true;
    o.listen->files = o.tls;
  }
  return std::nullopt;
}

void Catch(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// Every signal that would end the process only sets a flag (the console's
// table), so the links go and the terminal comes back; so do a stop and a
// resize of the live view. They are let through while the loop waits, with
// the mask this returns.
sigset_t CatchSignals(bool liveView) {
  // A fault sent from outside is the crash it names: that is how one is tried.
  pc::InstallSignalHandlers(pc::SentFaults::Crash);
  pc::SetCrashRescue(&RescueAfterCrash);
  sigset_t block = pc::CaughtSignals();
  if (liveView) {
    Catch(SIGTSTP, &OnSuspend);
    Catch(SIGWINCH, &OnResize);
    sigaddset(&block, SIGTSTP);
    sigaddset(&block, SIGWINCH);
  }
  sigset_t waitMask;
  sigprocmask(SIG_BLOCK, &block, &waitMask);
  return waitMask;
}

// Ctrl-Z: the terminal as the shell left it while stopped, the view back on
// continuing. When no shell would continue us (a session of our own) the
// kernel drops the stop and the view comes straight back.
void Suspend(sim::SimView& view) {
  view.suspend();
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stops here until SIGCONT
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  Catch(SIGTSTP, &OnSuspend);
  view.resume();
}

// What the servers tell a client that asks who they are.
std::string Signature() { return std::string(kProgram.name()) + " " + SONARIA_VERSION; }

// Whether only this computer can reach `host`: a loopback address or localhost.
bool LoopbackOnly(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// COM1 on the port asked for and COM2 on the next one. Port 0: the system
// picks COM1's, and COM2 takes the next one if it is free, else both try
// again elsewhere. Returns the ready line's text, or sets `error`.
std::optional<std::string> Listen(const pc::LineUrl& where, sim::Rfc2217Port& com1, sim::Rfc2217Port& com2,
                                  std::string& error) {
  for (int attempt = 0;; ++attempt) {
    if (!com1.listen(where, Signature(), error)) return std::nullopt;
    pc::LineUrl next = where;
    next.port = static_cast<uint16_t>(com1.port() + 1);
    if (com1.port() < 65535 && com2.listen(next, Signature(), error)) break;
    com1.close();
    if (where.port != 0 || attempt >= 20) return std::nullopt;
  }
  const std::string host = where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host;
  const std::string scheme = where.tls ? "rfc2217s://" : "rfc2217://";
  return "COM1 " + scheme + host + ":" + std::to_string(com1.port()) + ", COM2 " + scheme + host + ":" +
         std::to_string(com2.port());
}

// --http: the web view on the sim's loop, or null with `error` set.
std::unique_ptr<web::WebView> StartWebView(const SimOptions& o, sim::SimMachine& machine, pc::Clock& clock,
                                           std::string& error) {
  if (!LoopbackOnly(o.http->host))
    kProgram.say("warning: the web view on " +
                 (o.http->host.find(':') != std::string::npos ? "[" + o.http->host + "]" : o.http->host) +
                 ": anyone who reaches it sees the machine, and with the token drives it (plain HTTP, "
                 "no encryption); keep it on 127.0.0.1 and come in through an SSH tunnel");
  auto view = std::make_unique<web::WebView>(machine, clock);
  if (!view->listen(*o.http, error)) return nullptr;
  return view;
}

// --trace: the recorder on both lines, which are `what`.
template <typename Line>
std::unique_ptr<trace::Recorder> StartRecorder(std::unique_ptr<trace::TraceFile> trace, pc::Clock& clock, Line& com1,
                                               Line& com2, const std::string (&what)[2]) {
  auto recorder = std::make_unique<trace::Recorder>(std::move(trace), clock, true);
  recorder->session(kProgram.name(), SONARIA_VERSION, {{"com1", what[0]}, {"com2", what[1]}});
  clock.attach(recorder.get());
  com1.setTap(&recorder->line(1), clock);
  com2.setTap(&recorder->line(2), clock);
  return recorder;
}

// What the loop serves besides the lines' bytes: the lines' holders (ptys)
// and the live view's redraws, keys, Ctrl-Z and resizes.
template <typename Line>
void WatchTheRest(sim::SimLoop& loop, sim::SimView& view, Line& com1, Line& com2) {
  if constexpr (requires { com1.lookAfter(); }) {
    // While a console holds each line the sim waits for it to end, without
    // waking; otherwise it looks once a second.
    loop.watch(com1.holderGone());
    loop.watch(com2.holderGone());
    loop.setHousekeeping(
        [&] {
          const bool again1 = com1.lookAfter();
          const bool again2 = com2.lookAfter();
          return again1 || again2;
        },
        pc::Seconds(1));
  }
  if (!view.live()) return;
  loop.setRedraw(
      [&] {
        view.draw({com1.describe(), com2.describe()});
      },
      sim::SimView::kRedrawAtMost, sim::SimView::kRedrawEvery);
  loop.setAfterWait([&] {
    if (g_suspend) {
      g_suspend = 0;
      Suspend(view);
    }
    if (g_resized) {
      g_resized = 0;
      view.resized();
    }
    return false;
  });
  if (view.keys()) loop.watch(*view.keys());
}

// The end of a run that `failure` (empty: a signal) ended, with
// `failureCode`: the trace's end record, --sim-state, and the exit code.
int EndRun(const SimOptions& o, const std::string& failure, int failureCode, trace::Recorder* recorder,
           const sim::SimMachine& machine, const sim::SimView& view) {
  int status = 0;
  if (!failure.empty()) {
    kProgram.say(failure);
    status = failureCode;
  }
  if (recorder) {
    const int sig = pc::PendingSignal();
    const bool signalled = sig != 0 && failure.empty();
    recorder->end(status, signalled ? trace::EndCause::Signal : trace::EndCause::Program,
                  signalled ? "stopped by " + pc::SignalName(sig) : failure);
  }
  const bool stateLost = o.simState && !pc::WriteAll(STDERR_FILENO, machine.stateJson() + "\n");
  // Said when it failed; an end that was fine otherwise says so too.
  const bool incomplete = (recorder && recorder->file().failed()) || view.logFailed() || stateLost;
  return incomplete && status == 0 ? kTraceIncompleteCode : status;
}

// The machine behind `com1` and `com2`, until a signal ends it; `trace`
// (if any) records the program's side of both lines, which are `what`.
template <typename Line>
int Run(const SimOptions& o, const sigset_t& waitMask, Line& com1, Line& com2, const std::string& ready,
        std::unique_ptr<trace::TraceFile> trace, const std::string (&what)[2]) {
  pc::Clock clock(pc::Clock::Mode::Paced);
  sim::SimMachine machine(o.machine);
  machine.runOn(clock);
  sim::SimView view(STDOUT_FILENO, machine, clock);
  view.setFailureNote([](const std::string& note) { kProgram.say(note); });
  std::unique_ptr<web::WebView> webView;
  if (o.http) {
    std::string error;
    if (!(webView = StartWebView(o, machine, clock, error))) return kProgram.fail("--http: " + error);
  }
  // The events go to the view and to the web page both.
  const sim::SimMachine::EventLog log = !webView ? view.eventLog() : [&view, &webView](const sim::Event& e) {
    if (view.eventLog()) view.eventLog()(e);
    webView->event(e);
  };
  machine.setEventLog(log);
  com1.connect(machine.bus(), log, "");  // the bus logs its replies itself
  com2.connect(machine.drive(), log, "CD drive: ");
  std::unique_ptr<trace::Recorder> recorder;
  if (trace) recorder = StartRecorder(std::move(trace), clock, com1, com2, what);

  if (webView) view.setWebAddress(webView->url());
  view.start(webView ? ready + ", web view " + webView->url() : ready);
  // The live view has no ready line: the address stands in its events.
  if (webView && view.live()) view.eventLog()("web view " + webView->url());
  g_rescueView = &view.terminal();
  sim::SimLoop loop(clock);
  loop.watch(com1);
  loop.watch(com2);
  if (webView) loop.watch(*webView);
  WatchTheRest(loop, view, com1, com2);
  std::string failure;
  int failureCode = 1;
  try {
    failure = loop.run(pc::PendingSignal(), waitMask);
  } catch (const std::bad_alloc&) {
    // The end below runs on the memory the reserve gave back.
    failure = "out of memory";
    failureCode = app::kOutOfMemoryCode;
  }
  view.close();
  g_rescueView = nullptr;
  return EndRun(o, failure, failureCode, recorder.get(), machine, view);
}

// --listen: both lines served on the network.
int ServeListening(const SimOptions& o, const sigset_t& waitMask, std::unique_ptr<trace::TraceFile> trace) {
  std::string error;
  sim::Rfc2217Port com1(1, sim::ModuleBus::kFormat), com2(2, sim::CdDrive::Format());
  // Without the network module nothing can be served: as a bad option.
  if (!pc::LoadNetModule(error)) {
    kProgram.say("cannot listen: " + error);
    return 2;
  }
  if (!LoopbackOnly(o.listen->host) && o.tls.ca.empty())
    kProgram.say("warning: listening on " +
                 (o.listen->host.find(':') != std::string::npos ? "[" + o.listen->host + "]" : o.listen->host) +
                 ": anyone who reaches it drives the machine (RFC 2217 has no authentication and no "
                 "encryption); keep it on 127.0.0.1 and come in through an SSH tunnel, or serve TLS with client "
                 "certificates (--tls-cert, --tls-key, --tls-ca)");
  const auto ready = Listen(*o.listen, com1, com2, error);
  if (!ready) return kProgram.fail(error);
  if (!com1.setUpNote().empty()) kProgram.say("warning: " + com1.setUpNote());
  const std::string what[2] = {"rfc2217 server :" + std::to_string(com1.port()),
                               "rfc2217 server :" + std::to_string(com2.port())};
  const int status = Run(o, waitMask, com1, com2, *ready, std::move(trace), what);
  com1.close();
  com2.close();
  return status;
}

// Both lines on ptys, linked as DIR/com1 and DIR/com2.
int ServeOnPtys(const SimOptions& o, const sigset_t& waitMask, std::unique_ptr<trace::TraceFile> trace) {
  std::string error;
  // A directory made here goes again at the end (when nothing else came into
  // it meanwhile): declared before what it holds, so removed after it.
  struct MadeDir {
    std::string path;
    ~MadeDir() {
      if (!path.empty()) rmdir(path.c_str());
    }
  } madeDir;
  if (mkdir(o.dir.c_str(), 0755) == 0)
    madeDir.path = o.dir;
  else if (errno != EEXIST)
    return kProgram.fail("cannot create " + o.dir + ": " + std::strerror(errno));
  sim::LinkDirLock lock;
  if (!lock.acquire(o.dir, error)) return kProgram.fail(error);
  // Links a sim that died left behind are replaced here.
  sim::PtyLine com1(1, sim::ModuleBus::kFormat), com2(2, sim::CdDrive::Format());
  if (!com1.open(error) || !com2.open(error)) return kProgram.fail(error);
  const std::string links[2] = {o.dir + "/com1", o.dir + "/com2"};
  if (!com1.makeLink(links[0], error) || !com2.makeLink(links[1], error)) return kProgram.fail(error);
  g_rescueLinks[0] = links[0].c_str();
  g_rescueLinks[1] = links[1].c_str();
  const std::string what[2] = {com1.slavePath(), com2.slavePath()};
  const int status =
      Run(o, waitMask, com1, com2,
          "COM1 " + o.dir + "/com1 -> " + com1.slavePath() + ", COM2 " + o.dir + "/com2 -> " + com2.slavePath(),
          std::move(trace), what);
  g_rescueLinks[0] = g_rescueLinks[1] = nullptr;
  com1.removeLink();
  com2.removeLink();
  lock.release();
  return status;
}

int RunSim(int argc, char** argv) {
  SimOptions o;
  // Before anything is opened: no pty or socket may become standard input, output or error.
  if (!pc::StandardFdsReady(kProgram.name())) return 2;
  if (const auto code = ParseArgs(std::vector<std::string>(argv + 1, argv + argc), o)) return *code;
  const sigset_t waitMask = CatchSignals(isatty(STDOUT_FILENO) == 1);
  std::string error;
  std::unique_ptr<trace::TraceFile> trace;
  if (o.trace && !o.traceOverwrite) {
    // Refused like a bad option: yesterday's trace is worth more than today's start.
    if (const std::string refusal = trace::TraceFile::Refusal(*o.trace); !refusal.empty()) {
      kProgram.say(refusal);
      return 2;
    }
  }
  if (o.trace && !(trace = trace::TraceFile::Create(*o.trace, o.traceOverwrite, error))) return kProgram.fail(error);
  if (trace) trace->setNotes([](const std::string& note) { kProgram.say(note); });
  // A trace past the file size limit is a failed write, not the end.
  signal(SIGXFSZ, SIG_IGN);
  return o.listen ? ServeListening(o, waitMask, std::move(trace)) : ServeOnPtys(o, waitMask, std::move(trace));
}

}  // namespace

int main(int argc, char** argv) { return kProgram.main(RunSim, argc, argv); }
