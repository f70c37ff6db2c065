// Wires the emulated PC and the machine behind it from the command line, then
// hands over to the system's own start-up.
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "platform/console.h"
#include "platform/pc.h"
#include "shell/startup.h"
#include "sim/sim_machine.h"

int main(int argc, char** argv) {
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
  if (o.com1 || o.com2) {
    std::fprintf(stderr, "%s: host lines (--com1, --com2) are not available in this build\n", program.c_str());
    return 2;
  }

  pc::InstallSignalHandlers();
  pc::BootConfig boot;
  boot.mode = o.fast ? pc::Clock::Mode::Fast : pc::Clock::Mode::Paced;
  pc::Machine& machine = pc::Boot(boot);

  static sim::SimMachine simMachine(o.machine);
  simMachine.plugInto(machine);
  if (o.simState) {
    machine.addEndHandler([](int) {
      const std::string json = simMachine.stateJson();
      std::fprintf(stderr, "%s\n", json.c_str());
    });
  }

  pc::ConOpen({0, 1, o.cp437});
  SystemMain();
}
