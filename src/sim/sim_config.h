#pragma once
// How the simulated machine is wired and which faults it shows, as the
// command line sets it up.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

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
  std::set<uint8_t> absent;                     // module addresses that do not answer
  std::map<uint8_t, std::vector<Fault>> faults;  // per module address
  std::vector<uint8_t> keys;                    // waiting in the keyboard module's buffer
  bool motion = false;                          // motion detector reports movement
  bool driveSilent = false;                     // the CD drive controller never answers
  std::optional<uint8_t> loaded;                // CD in the drive at start (1..12)
};

// The fourteen module addresses of the machine.
constexpr uint8_t kModuleAddresses[14] = {0xA5, 0xA0, 0xA2, 0xA3, 0xA1, 0xC0, 0xC1,
                                          0xC2, 0xC3, 0xC5, 0xC4, 0xB0, 0xD0, 0x90};

}  // namespace sim
