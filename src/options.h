#pragma once
// The command line: it only wires the emulated PC and the machine behind it,
// the way a PC's hardware is wired before the program starts.
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_config.h"

struct Options {
  bool fast = false;
  bool simState = false;
  bool cp437 = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> com1;  // host tty instead of the simulated module bus
  std::optional<std::string> com2;  // host tty instead of the simulated CD drive
  sim::SimConfig machine;
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is good
};

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);
