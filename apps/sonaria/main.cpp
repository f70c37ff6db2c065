// Wires the emulated PC and the machine behind it from the command line, then
// hands over to the system's own start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "sonaria/options.h"
#include "common/program.h"
#include "platform/console/console.h"
#include "platform/lines/tty_line.h"
#include "platform/lines/net_module.h"
#include "platform/pc/pc.h"
#include "platform/posix.h"
#include "sonaria/session_trace.h"
#include "system/startup/startup.h"
#include "sim/link_dir.h"
#include "sim/module_bus.h"
#include "sim/sim_machine.h"
#include "sonaria/wait_status.h"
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

// One line on stderr; false, for the caller to hand on.
bool Fail(const std::string& message) {
  kProgram.say(message);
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
  struct stat a {}, b {};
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
int Run(const Options& o, Lines& lines, SessionTrace& trace) {
  pc::InstallSignalHandlers();
  pc::Computer computer(BootConfigFor(o, trace));
  const pc::CurrentPc current(computer);
  sim::SimMachine machine(o.machine);
  std::optional<WaitStatus> waits;
  std::unique_ptr<web::WebView> webView;
  pc::HaltException end;
  try {
    std::string error;
    if ((o.com1 || o.com2) && !computer.waiter().openWatchSet(error)) {
      Fail(error);
      return 2;
    }
    PlugInLines(computer, o, lines, machine, trace);
    if (!ServeWebView(computer, machine, o, webView)) return 2;
    trace.start(computer, o.com1.value_or("simulated module bus"), o.com2.value_or("simulated CD drive"));
    ShowWaits(computer, o, machine, waits);
    end = pc::RunConsole({0, 1, o.cp437, pc::WaitOnPc}, &SystemMainAfterNotes);
  } catch (pc::HaltException& before) {
    // Halted before the console opened (a watch the system refused).
    end = std::move(before);
    if (!end.message.empty()) std::fprintf(stderr, "%s\n", end.message.c_str());
  } catch (const std::bad_alloc&) {
    end = OutOfMemoryEnd();
  }
  lines.end();
  const bool stateLost = o.simState && !DumpState(computer, machine);
  const int code = trace.end(end.code, end.reason);
  // An end that was fine otherwise says that an output asked for is incomplete.
  return stateLost && code == 0 ? kOutputIncompleteCode : code;
}

int Main(int argc, char** argv) {
  // A trace past the file size limit is a failed write, not the end of the session.
  signal(SIGXFSZ, SIG_IGN);
  // Before anything is opened: no device may become standard input, output or error.
  if (!pc::StandardFdsReady(kProgram.name())) return 2;
  const ParseResult parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto code = EndsAtCommandLine(parsed)) return *code;
  const Options& o = parsed.options;
  // Opened before anything starts, so a missing device or an unreachable
  // server costs nothing, and left last.
  Lines lines;
  SessionTrace trace;
  std::string error;
  if (!OpenLines(o, lines)) return 2;
  if (!trace.prepare(o, error)) {
    Fail(error);
    return 2;
  }
  return Run(o, lines, trace);
}

}  // namespace

int main(int argc, char** argv) {
  app::SetAsideMemoryReserve();
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    // Before the session or after its end (a session's own end tells it):
    // the lines went back with Main's frame.
    pc::ConRestoreTerminalNow();
    return kProgram.outOfMemory();
  }
}
