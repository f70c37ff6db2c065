#pragma once
// The command line: it only wires the emulated PC and the machine behind it,
// the way a PC's hardware is wired before the program starts.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/lines/net_url.h"
#include "sim/sim_config.h"

struct Options {
  bool fast = false;
  bool simState = false;
  bool cp437 = false;
  bool status = true;  // the terminal's title tells of a long wait for the machine
  bool help = false;
  bool version = false;
  // A host tty or a network URL instead of the simulated module bus / CD drive.
  std::optional<std::string> com1;
  std::optional<std::string> com2;
  int reconnect = 0;                  // seconds a line that went away is tried again (0: never)
  pc::TlsFiles tls;                   // for rfc2217s:// and tcps:// lines
  std::optional<std::string> trace;   // record the session here
  bool traceOverwrite = false;        // even over a file that holds something
  std::optional<std::string> replay;  // run this recorded session again
  bool replayWireOnly = false;        // ... checking the lines and input, not the screen
  bool quiet = false;                 // no line for a replay that matched
  std::optional<pc::LineUrl> http;    // the built-in machine in a web browser, served here
  sim::SimConfig machine;
  // --check PLAN: a run with nobody at the keys, judged at its end.
  std::optional<std::string> check;
  std::optional<std::string> checkJson, checkMetrics, checkScreen;
  std::string checkMachine;
  std::optional<double> checkMargin;
  int checkTimeout = 0;
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is good
};

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);
