// Wires the emulated PC and the machine behind it from the command line, then
// hands over to the system's own start-up.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "platform/console.h"
#include "platform/host_line.h"
#include "platform/net_line.h"
#include "platform/pc.h"
#include "platform/posix.h"
#include "session_trace.h"
#include "shell/startup.h"
#include "sim/link_dir.h"
#include "sim/sim_machine.h"

int main(int argc, char** argv) {
  // Before anything is opened: no device may become standard input, output or error.
  if (!pc::EnsureStandardFds()) return 2;
  const std::string program = "sonaria";
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), parsed.error.c_str(), UsageText(program).c_str());
    return 2;
  }
  const Options& o = parsed.options;
  if (o.help) {
    std::fputs(UsageText(program).c_str(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("%s %s\n", program.c_str(), SONARIA_VERSION);
    return 0;
  }
  // Host and network lines are opened before anything starts, so a missing
  // device or an unreachable server costs nothing.
  static std::unique_ptr<pc::HostLine> hostLines[2];
  static std::unique_ptr<pc::NetLine> netLines[2];
  const std::optional<std::string>* devices[2] = {&o.com1, &o.com2};
  for (int i = 0; i < 2; ++i) {
    if (!*devices[i]) continue;
    // Root opens one tty twice despite the exclusive mark, and the lock would
    // only say that "another program" holds it.
    struct stat a {}, b {};
    if (i == 1 && hostLines[0] && fstat(hostLines[0]->fd(), &a) == 0 && stat(devices[1]->value().c_str(), &b) == 0 &&
        S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev) {
      std::fprintf(stderr, "%s: --com1 and --com2 name the same device\n", program.c_str());
      return 2;
    }
    // A link whose sonaria-sim is gone may lead to any terminal now.
    if (const std::string why = sim::StaleLinkReason(**devices[i]); !why.empty()) {
      std::fprintf(stderr, "%s: cannot open COM%d device %s: %s\n", program.c_str(), i + 1, devices[i]->value().c_str(),
                   why.c_str());
      return 2;
    }
    std::string error;
    if (pc::IsLineUrl(**devices[i])) {
      if (const auto url = pc::ParseLineUrl(**devices[i], error)) netLines[i] = pc::NetLine::Open(i + 1, *url, error);
      if (!netLines[i]) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 2;
      }
      continue;
    }
    hostLines[i] = pc::HostLine::Open(i + 1, **devices[i], error);
    if (!hostLines[i]) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
      return 2;
    }
  }

  std::string traceError;
  if (!PrepareSessionTrace(o, traceError)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), traceError.c_str());
    return 2;
  }

  pc::InstallSignalHandlers();
  pc::BootConfig boot;
  boot.mode = o.fast || Replaying() ? pc::Clock::Mode::Fast : pc::Clock::Mode::Paced;
  boot.beforeSleep = pc::ConFlush;
  pc::Machine& machine = pc::Boot(boot);

  static sim::SimMachine simMachine(o.machine);
  if (Replaying()) {
    PlugInReplay(machine);
  } else {
    simMachine.plugInto(machine, !o.com1, !o.com2);
  }
  for (auto& line : hostLines)
    if (line) line->plugInto(machine);
  for (auto& line : netLines)
    if (line) line->plugInto(machine);
  if (o.simState) {
    machine.addEndHandler([](int) {
      // Whether the exit hooks gave both ports back, for whoever checks the run.
      auto released = [](int com) { return pc::Pc().comReleased(com) ? "\"released\"" : "\"held\""; };
      const std::string ports = std::string("{\"com1\":") + released(1) + ",\"com2\":" + released(2) + "}";
      std::fprintf(stderr, "%s\n", simMachine.stateJson({{"ports", ports}}).c_str());
    });
  }

  StartSessionTrace(machine, o.com1.value_or("simulated module bus"), o.com2.value_or("simulated CD drive"));
  pc::ConOpen({0, 1, o.cp437, pc::WaitOnPc});
  SystemMain();
}
