#pragma once
// How the simulated machine is wired and which faults it shows, as the
// command line sets it up.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "sim/module_table.h"

namespace sim {

enum class FaultKind : uint8_t {
  Echo,       // wrong command echo in the status byte
  Address,    // reply carries another module's address
  Extra,      // a ninth byte after the reply
  Late,       // 2 s of silence before the first reply byte
  Lowercase,  // hex digits in lower case
};

struct Fault {
  FaultKind kind;
  std::optional<uint8_t> command;  // only frames with this command code; none = all
};

struct SimConfig {
  std::set<uint8_t> absent;                      // module addresses that do not answer
  std::map<uint8_t, std::vector<Fault>> faults;  // per module address
  std::vector<uint8_t> keys;                     // waiting in the keyboard module's buffer
  bool motion = false;                           // motion detector reports movement
  bool driveSilent = false;                      // the CD drive controller never answers
  std::optional<uint8_t> loaded;                 // CD in the drive at start (1..12)
};

}  // namespace sim
