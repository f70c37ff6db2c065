#pragma once
// How a PC wires its four serial ports: base port, IRQ line and the vector
// the BIOS gives that IRQ. No dependencies beyond <cstdint>, so the system's
// drivers may include it (as they may the chips' register maps).
#include <cstdint>

#include "platform/pic_regs.h"

namespace pc {

struct ComWiring {
  uint16_t base;
  uint8_t irq;
  uint8_t vector;
};

inline constexpr int kComPortCount = 4;

// COM1..COM4; COM1 and COM3 share IRQ 4, COM2 and COM4 IRQ 3.
inline constexpr ComWiring kComPorts[kComPortCount] = {
    {0x3F8, 4, pic::BiosVector(4)},
    {0x2F8, 3, pic::BiosVector(3)},
    {0x3E8, 4, pic::BiosVector(4)},
    {0x2E8, 3, pic::BiosVector(3)},
};

// The wiring of COM `com` (1..4).
constexpr const ComWiring& Com(int com) { return kComPorts[com - 1]; }

}  // namespace pc
