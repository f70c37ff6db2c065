#pragma once
// The ports and commands of the PC/AT's two 8259A interrupt controllers, and
// the state a PC BIOS leaves them in. The chip model, the drivers and the
// tests all take the names from here. No dependencies beyond <cstdint>, so
// the system's drivers may include it.
#include <cstdint>

namespace pc::pic {

inline constexpr uint16_t kMasterCommand = 0x20;
inline constexpr uint16_t kMasterData = 0x21;  // the mask register (OCW1) once initialised
inline constexpr uint16_t kSlaveCommand = 0xA0;
inline constexpr uint16_t kSlaveData = 0xA1;
inline constexpr int kCascadeIr = 2;  // master input the slave drives
inline constexpr int kIrqsPerChip = 8;

// Command port bits.
inline constexpr uint8_t ICW1_IC4 = 0x01;   // ICW4 follows
inline constexpr uint8_t ICW1_SNGL = 0x02;  // single chip, no ICW3
inline constexpr uint8_t ICW1_LTIM = 0x08;  // level-triggered inputs
inline constexpr uint8_t ICW1_INIT = 0x10;  // marks ICW1
inline constexpr uint8_t ICW4_UPM = 0x01;   // 8086 mode
inline constexpr uint8_t ICW4_AEOI = 0x02;
inline constexpr uint8_t ICW4_SFNM = 0x10;
inline constexpr uint8_t OCW3_SELECT_MASK = 0x18;  // bits 3/4 = 01 mark OCW3
inline constexpr uint8_t OCW3_MARK = 0x08;
inline constexpr uint8_t OCW3_RIS = 0x01;  // read ISR (else IRR) ...
inline constexpr uint8_t OCW3_RR = 0x02;   // ... when this is set
inline constexpr uint8_t OCW3_POLL = 0x04;
inline constexpr uint8_t OCW3_SMM = 0x20;  // special mask mode (with ESMM)
inline constexpr uint8_t OCW3_ESMM = 0x40;
inline constexpr uint8_t OCW2_OP_MASK = 0xE0;
inline constexpr uint8_t OCW2_LEVEL_MASK = 0x07;
inline constexpr uint8_t OCW2_EOI = 0x20;           // non-specific EOI
inline constexpr uint8_t OCW2_SPECIFIC_EOI = 0x60;  // + IR level
inline constexpr uint8_t OCW2_NOP = 0x40;

// As a PC BIOS leaves them: both chips edge-triggered, 8086 mode, normal
// EOI; vector bases 0x08 and 0x70; master IMR 0xB8 (IR3, IR4, IR5, IR7
// masked; timer, keyboard, cascade and floppy open), slave IMR 0x8F (IRQ
// 8-11 and 15 masked; 12-14 open). So the serial IRQs 3 and 4 start masked.
inline constexpr uint8_t kBiosMasterBase = 0x08;
inline constexpr uint8_t kBiosSlaveBase = 0x70;
inline constexpr uint8_t kBiosMasterImr = 0xB8;
inline constexpr uint8_t kBiosSlaveImr = 0x8F;

// What the BIOS wiring makes of an IRQ (0..15).
constexpr bool OnSlave(int irq) { return irq >= kIrqsPerChip; }
constexpr uint8_t MaskBit(int irq) { return static_cast<uint8_t>(1u << (irq % kIrqsPerChip)); }
constexpr uint8_t BiosVector(int irq) {
  return static_cast<uint8_t>(OnSlave(irq) ? kBiosSlaveBase + irq - kIrqsPerChip : kBiosMasterBase + irq);
}

}  // namespace pc::pic
