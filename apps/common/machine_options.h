#pragma once
// The options that set up the simulated machine, shared by sonaria and
// sonaria-sim.
#include <cstddef>
#include <string>
#include <vector>

#include "sim/sim_config.h"

// Takes the option at args[i], and its value after it (advancing i): false
// when it is none of them, true with `error` set when its value is bad.
bool ParseMachineOption(const std::vector<std::string>& args, size_t& i, sim::SimConfig& machine, std::string& error);
// Their lines of the usage text.
std::string MachineUsageText();
