// Wires the emulated PC and the machine behind it from the command line, then
// hands over to the system's own start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/program.h"
#include "platform/console/console.h"
#include "platform/lines/net_module.h"
#include "platform/lines/tty_line.h"
#include "platform/pc/pc.h"
#include "platform/posix.h"
#include "sim/link_dir.h"
#include "sim/module_bus.h"
#include "sim/sim_machine.h"
#include "sonaria/check.h"
#include "sonaria/options.h"
#include "sonaria/session_trace.h"
#include "sonaria/wait_status.h"
#include "system/startup/startup.h"
#include "web/web_view.h"

namespace {

constexpr app::Program kProgram("sonaria", &UsageText);

// The lines given on the command line, COM1 and COM2 each a tty or a network line.
struct Lines {
  std::unique_ptr<pc::TtyLine> host[2];
  std::unique_ptr<pc::NetPort> net[2];

  // Once the terminal is back: the line whose going ended the program says
  // so, and every line lets go of what it holds and of the PC.
  void end() {
    for (auto& line : host)
      if (line) line->end();
    for (auto& line : net)
      if (line) line->end();
  }
};

std::string g_lastFailure;  // for --check, which says it on stdout too

// One line on stderr; false, for the caller to hand on.
bool Fail(const std::string& message) {
  kProgram.say(message);
  g_lastFailure = message;
  return false;
}

// The exit code when the command line alone ends the run: help, version or a usage error.
std::optional<int> EndsAtCommandLine(const ParseResult& parsed) {
  if (!parsed.error.empty()) return kProgram.usageError(parsed.error);
  if (parsed.options.help) return kProgram.help();
  if (parsed.options.version) return kProgram.version();
  return std::nullopt;
}

bool SameTty(const pc::TtyLine* open, const std::string& device) {
  struct stat a {
  }, b{};
  return open && fstat(open->fd(), &a) == 0 && stat(device.c_str(), &b) == 0 && S_ISCHR(b.st_mode) &&
         a.st_rdev == b.st_rdev;
}

// COM`i + 1` on `device`, a tty or a line URL (inside TLS with `tls`).
bool OpenLine(int i, const std::string& device, const pc::TlsFiles& tls, Lines& lines) {
  // Root opens one tty twice despite the exclusive mark, and the lock would
  // only say that "another program" holds it.
  if (i == 1 && SameTty(lines.host[0].get(), device)) return Fail("--com1 and --com2 name the same device");
  // A link whose sonaria-sim is gone may lead to any terminal now.
  if (const std::string why = sim::StaleLinkReason(device); !why.empty())
    return Fail("cannot open COM" + std::to_string(i + 1) + " device " + device + ": " + why);
  std::string error;
  if (pc::IsLineUrl(device)) {
    if (auto url = pc::ParseLineUrl(device, error)) {
      if (url->tls) url->files = tls;
      lines.net[i] = pc::OpenNetLine(i + 1, *url, error);
    }
    return lines.net[i] || Fail(error);
  }
  lines.host[i] = pc::TtyLine::Open(i + 1, device, error);
  if (!lines.host[i]) return Fail(error);
  // Our own sim's pty: no modem lines, and nothing worth a note.
  if (sim::ServedBySim(device)) lines.host[i]->expectNoModemLines();
  return true;
}

// Host and network lines are opened before anything starts, so a missing
// device or an unreachable server costs nothing.
bool OpenLines(const Options& o, Lines& lines) {
  const std::optional<std::string>* devices[2] = {&o.com1, &o.com2};
  for (int i = 0; i < 2; ++i)
    if (*devices[i] && !OpenLine(i, **devices[i], o.tls, lines)) return false;
  return true;
}

pc::BootConfig BootConfigFor(const Options& o, const SessionTrace& trace) {
  pc::BootConfig boot;
  boot.mode = o.fast || trace.replaying() ? pc::Clock::Mode::Fast : pc::Clock::Mode::Paced;
  boot.beforeSleep = pc::ConFlush;
  return boot;
}

// Behind COM1 and COM2: the lines given, the simulated machine for the others,
// or the trace for both in a replay.
void PlugInLines(pc::Computer& computer, const Options& o, Lines& lines, sim::SimMachine& machine,
                 SessionTrace& trace) {
  if (trace.replaying()) {
    trace.plugInReplay(computer);
  } else {
    machine.plugInto(computer, !o.com1, !o.com2);
  }
  for (auto& line : lines.host)
    if (line) {
      line->setReconnect(o.reconnect);
      line->plugInto(computer);
    }
  for (auto& line : lines.net)
    if (line) {
      line->setReconnect(o.reconnect);
      line->plugInto(computer);
    }
}

// The web view's address, said again once the console is open, where the
// operator sees it (the first is gone with the clear screen), and kept in
// the terminal's title between the waits that use it. Only on a terminal,
// so a piped session's output and messages stay as they were.
std::string gWebAddressNote;

void SystemMainAfterNotes() {
  if (!gWebAddressNote.empty()) {
    pc::ConNote(gWebAddressNote);
    pc::ConTitle(gWebAddressNote);
  }
  SystemMain();
}

// On a terminal, in paced time: the title tells what a long wait is for,
// and with the built-in module bus where a moving axis stands meanwhile.
void ShowWaits(pc::Computer& computer, const Options& o, const sim::SimMachine& machine,
               std::optional<WaitStatus>& status) {
  if (!o.status || computer.clock().mode() != pc::Clock::Mode::Paced || isatty(STDOUT_FILENO) != 1) return;
  WaitStatus::Progress progress;
  if (!o.com1) {
    progress = [&machine](const std::vector<uint8_t>& frame) {
      const sim::ModuleBus& bus = machine.bus();
      if (!bus.axisMovingTo(frame[0])) return std::string();
      return "Position " + std::to_string(bus.axisStepNow(frame[0]));
    };
  }
  status.emplace([](const std::string& title) { pc::ConTitle(title.empty() ? gWebAddressNote : title); }, progress);
  computer.attachDevice(&*status);
  computer.addLineTap(1, &status->line(1));
  computer.addLineTap(2, &status->line(2));
}

// --http: the built-in machine in a web browser, served while the PC waits.
// False when it cannot be served (said on stderr).
bool ServeWebView(pc::Computer& computer, sim::SimMachine& machine, const Options& o,
                  std::unique_ptr<web::WebView>& view) {
  if (!o.http) return true;
  view = std::make_unique<web::WebView>(machine, computer.clock());
  view->nameThePage("sonaria", "its built-in machine");
  std::string error;
  if (!view->listen(*o.http, error) || !computer.waiter().openWatchSet(error)) return Fail("--http: " + error);
  web::WebView* served = view.get();
  computer.addFdWatch({served->pollFd(), served->pollEvents(), [served](short revents) { served->serve(revents); }});
  machine.setEventLog([served](const sim::Event& e) { served->event(e); });
  kProgram.say("web view " + served->url());
  if (isatty(STDOUT_FILENO) == 1) gWebAddressNote = "sonaria: web view " + served->url();
  return true;
}

// False when it could not be written (stderr is where it would be said).
bool DumpState(const pc::Computer& computer, const sim::SimMachine& machine) {
  // Whether the exit hooks gave both ports back, for whoever checks the run.
  auto released = [&](int com) { return computer.comReleased(com) ? "\"released\"" : "\"held\""; };
  const std::string ports = std::string("{\"com1\":") + released(1) + ",\"com2\":" + released(2) + "}";
  const std::string state = machine.stateJson({{"ports", ports}}) + "\n";
  return pc::WriteAll(STDERR_FILENO, state);
}

// Out of memory anywhere in the session: the console closed on its way out
// (the terminal is back); the exit hooks run as at any end, on the memory
// the reserve gave back, and the trace ends with this code.
pc::HaltException OutOfMemoryEnd() {
  pc::HaltException end;
  try {
    pc::SetStopReason(pc::StopCause::Program, "out of memory");
    pc::Halt(app::kOutOfMemoryCode);
  } catch (pc::HaltException& halted) {
    end = std::move(halted);
  }
  std::fprintf(stderr, "sonaria: out of memory\n");
  return end;
}

// The PC and the machine behind it, the system on the console until it
// halts, and the end: the terminal back as found, the halt's message, the
// lines' word and release, the machine's state, the trace's end. Returns the
// exit code.
double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

check::Settings CheckSettings(const Options& o) {
  check::Settings s;
  std::string unused;
  s.plan = *check::ParsePlan(*o.check, unused);
  s.json = o.checkJson;
  s.metrics = o.checkMetrics;
  s.screen = o.checkScreen;
  s.machine = o.checkMachine;
  s.marginPercent = o.checkMargin.value_or(check::kDefaultMarginPercent);
  s.timeoutSeconds = o.checkTimeout > 0 ? o.checkTimeout : check::DefaultTimeout(s.plan);
  return s;
}

// --check: a check that could not start, told as the check's own result.
int CheckNotStarted(const Options& o, const std::string& why, double startedAt) {
  check::Settings settings = CheckSettings(o);
  check::Result result = check::NotStarted(why);
  result.startedAt = startedAt;
  result.seconds = WallSeconds() - startedAt;
  return check::Report(settings, nullptr, result);
}

// The console of a check: no keys from anyone, the screen nowhere unless asked.
bool CheckConsole(const Options& o, pc::ConsoleConfig& config) {
  config.inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  config.outFd = o.checkScreen ? open(o.checkScreen->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                               : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (config.inFd < 0 || config.outFd < 0)
    return Fail(std::string(o.checkScreen ? "--check-screen " + *o.checkScreen : "/dev/null") + ": " +
                std::strerror(errno));
  return true;
}

int Run(const Options& o, Lines& lines, SessionTrace& trace, double startedAt) {
  pc::InstallSignalHandlers();
  pc::Computer computer(BootConfigFor(o, trace));
  const pc::CurrentPc current(computer);
  sim::SimMachine machine(o.machine);
  std::optional<WaitStatus> waits;
  std::unique_ptr<web::WebView> webView;
  pc::HaltException end;
  std::optional<check::Settings> checkSettings;
  std::unique_ptr<check::Operator> checker;
  pc::ConsoleConfig console{0, 1, o.cp437, pc::WaitOnPc};
  if (o.check) {
    checkSettings = CheckSettings(o);
    if (!CheckConsole(o, console)) return CheckNotStarted(o, g_lastFailure, startedAt);
  }
  try {
    std::string error;
    if ((o.com1 || o.com2) && !computer.waiter().openWatchSet(error)) {
      Fail(error);
      return o.check ? CheckNotStarted(o, error, startedAt) : 2;
    }
    PlugInLines(computer, o, lines, machine, trace);
    if (!ServeWebView(computer, machine, o, webView)) return o.check ? CheckNotStarted(o, g_lastFailure, startedAt) : 2;
    trace.start(computer, o.com1.value_or("simulated module bus"), o.com2.value_or("simulated CD drive"));
    if (o.check) {
      checker = std::make_unique<check::Operator>(checkSettings->plan, computer.clock());
      checker->install();
      computer.addLineTap(1, &checker->bus());
      computer.addLineTap(2, &checker->drive());
      alarm(static_cast<unsigned>(checkSettings->timeoutSeconds));
    } else {
      ShowWaits(computer, o, machine, waits);
    }
    end = pc::RunConsole(console, &SystemMainAfterNotes);
    alarm(0);
  } catch (pc::HaltException& before) {
    // Halted before the console opened (a watch the system refused).
    end = std::move(before);
    if (!end.message.empty()) std::fprintf(stderr, "%s\n", end.message.c_str());
  } catch (const std::bad_alloc&) {
    end = OutOfMemoryEnd();
  }
  alarm(0);
  lines.end();
  const bool stateLost = o.simState && !DumpState(computer, machine);
  if (!checker) {
    const int code = trace.end(end.code, end.reason);
    // An end that was fine otherwise says that an output asked for is incomplete.
    return stateLost && code == 0 ? kOutputIncompleteCode : code;
  }
  checker->finish(computer.now());
  checker->uninstall();
  check::RunEnd runEnd;
  runEnd.timeoutSeconds = checkSettings->timeoutSeconds;
  runEnd.timedOut =
      end.reason.cause == pc::StopCause::Signal && end.reason.message.find("SIGALRM") != std::string::npos;
  runEnd.halt = end;
  if (trace.end(end.code, end.reason) != end.code || stateLost)
    runEnd.extraProblem = "an output asked for is incomplete";
  for (int fd : {console.inFd, console.outFd}) close(fd);
  check::Result result = check::Judge(*checkSettings, *checker, runEnd);
  result.startedAt = startedAt;
  result.seconds = WallSeconds() - startedAt;
  return check::Report(*checkSettings, checker.get(), result);
}

int Main(int argc, char** argv) {
  // A trace past the file size limit is a failed write, not the end of the session.
  signal(SIGXFSZ, SIG_IGN);
  // Before anything is opened: no device may become standard input, output or error.
  if (!pc::StandardFdsReady(kProgram.name())) return 2;
  const double startedAt = WallSeconds();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParseResult parsed = ParseOptions(args);
  // A check whose command line is bad is no check: UNKNOWN, as the plugins have it.
  if (!parsed.error.empty() && std::find(args.begin(), args.end(), "--check") != args.end()) {
    kProgram.usageError(parsed.error);
    std::printf("SONARIA UNKNOWN - %s\n", parsed.error.c_str());
    return 3;
  }
  if (const auto code = EndsAtCommandLine(parsed)) return *code;
  const Options& o = parsed.options;
  // Opened before anything starts, so a missing device or an unreachable
  // server costs nothing, and left last.
  Lines lines;
  SessionTrace trace;
  std::string error;
  if (!OpenLines(o, lines)) return o.check ? CheckNotStarted(o, "machine unreachable: " + g_lastFailure, startedAt) : 2;
  if (!trace.prepare(o, error)) {
    Fail(error);
    return o.check ? CheckNotStarted(o, error, startedAt) : 2;
  }
  return Run(o, lines, trace, startedAt);
}

}  // namespace

int main(int argc, char** argv) { return kProgram.main(Main, argc, argv, pc::ConRestoreTerminalNow); }
