/*
 * Turns IRQ input levels and the driver's register writes into the vector the CPU is to take.
 * setIrq latches rising inputs, highestRequest picks the winner within one chip, and acknowledge
 * moves it into service. The slave reaches the CPU only through the master's IR2, so whatever
 * changes the slave's requests, mask or in-service bits is followed by updateCascade.
 */
#include "platform/chips/pic8259.h"

#include <cstdio>

namespace pc {

using namespace pic;

namespace {
constexpr int kMaster = 0;
constexpr int kSlave = 1;
}  // namespace

// Scans from IR0, the highest priority, and stops at the first in-service bit, masked or not. With
// isr 0x10, pending 0x28 gives 3, while pending 0x20 gives -1 because IR4 is met before IR5.
int PicPair::Chip::highestRequest() const {
  const uint8_t pending = static_cast<uint8_t>(requests() & ~imr);
  for (int ir = 0; ir < 8; ++ir) {
    const uint8_t bit = static_cast<uint8_t>(1u << ir);
    if (isr & bit) return -1;  // fully nested: equal or lower priority waits
    if (pending & bit) return ir;
  }
  return -1;
}

void PicPair::Chip::setLine(int ir, bool level) {
  const uint8_t bit = static_cast<uint8_t>(1u << ir);
  if (((lines & bit) != 0) == level) return;  // no edge
  if (level) {
    lines |= bit;
    // Latched in level mode too; requests() decides whether irr or lines counts.
    irr |= bit;
  } else {
    lines &= static_cast<uint8_t>(~bit);
    // A request that went away before the acknowledge is lost, as on the chip.
    irr &= static_cast<uint8_t>(~bit);
  }
}

PicPair::PicPair() { reset(); }

void PicPair::reset() {
  // The input levels are forgotten as well, so an input still high counts as a new edge when it is
  // next reported high.
  chips_[kMaster] = Chip{};
  chips_[kMaster].vectorBase = kBiosMasterBase;
  // A bit mask on the master (1 << 2 = 4), but a plain number on the slave (2).
  chips_[kMaster].icw3 = 1u << kCascadeIr;
  chips_[kMaster].imr = kBiosMasterImr;
  chips_[kSlave] = Chip{};
  chips_[kSlave].vectorBase = kBiosSlaveBase;
  chips_[kSlave].icw3 = kCascadeIr;
  chips_[kSlave].imr = kBiosSlaveImr;
}

uint8_t PicPair::read(uint16_t port) {
  // Bit 7 tells 0xA0/0xA1 from 0x20/0x21; bit 0 then selects the data port.
  const int c = (port & 0x80) ? kSlave : kMaster;
  const Chip& chip = chips_[c];
  if (port & 1) return chip.imr;
  return chip.readIsr ? chip.isr : chip.requests();
}

void PicPair::write(uint16_t port, uint8_t value) {
  const int c = (port & 0x80) ? kSlave : kMaster;
  if (port & 1)
    writeData(c, value);
  else
    writeCommand(c, value);
  // A mask, EOI or ICW written to the slave can raise or drop its INT output.
  updateCascade();
}

void PicPair::writeCommand(int c, uint8_t value) {
  Chip& chip = chips_[c];
  if (value & ICW1_INIT) {
    // ICW1 resets the edge sense: a line already high must fall and rise again.
    chip.irr = 0;
    chip.isr = 0;
    chip.imr = 0;
    chip.readIsr = false;
    chip.autoEoi = false;
    chip.needIcw4 = value & ICW1_IC4;
    chip.single = value & ICW1_SNGL;
    chip.levelTriggered = value & ICW1_LTIM;
    // The next data-port writes are taken as ICW2 onwards instead of as a mask, until initStep is
    // back at 0.
    chip.initStep = 2;
    if (chip.single) unhandled(c, "single mode (the AT pair is always cascaded)");
    return;
  }
  if (chip.initStep != 0) unhandled(c, "command write during the initialisation sequence");
  if ((value & OCW3_SELECT_MASK) == OCW3_MARK) {
    if (value & OCW3_RR) chip.readIsr = value & OCW3_RIS;
    if (value & OCW3_POLL) unhandled(c, "poll command");
    if ((value & (OCW3_ESMM | OCW3_SMM)) == (OCW3_ESMM | OCW3_SMM)) unhandled(c, "special mask mode");
    return;
  }
  switch (value & OCW2_OP_MASK) {
    case OCW2_EOI:
      // The lowest set bit is the highest priority in service, under nesting the latest one
      // acknowledged: isr 0x18 becomes 0x10.
      for (int ir = 0; ir < 8; ++ir) {
        if (chip.isr & (1u << ir)) {
          chip.isr &= static_cast<uint8_t>(~(1u << ir));
          break;
        }
      }
      break;
    case OCW2_SPECIFIC_EOI: chip.isr &= static_cast<uint8_t>(~(1u << (value & OCW2_LEVEL_MASK))); break;
    case OCW2_NOP: break;
    default: unhandled(c, "priority rotation command"); break;
  }
}

void PicPair::writeData(int c, uint8_t value) {
  Chip& chip = chips_[c];
  switch (chip.initStep) {
    case 2:  // ICW2
      // The low three bits are dropped because the IR number is added there: 0x0A is kept as 0x08.
      chip.vectorBase = value & 0xF8;
      // ICW3 is expected only in cascade mode, ICW4 only if ICW1 announced it.
      chip.initStep = !chip.single ? 3 : chip.needIcw4 ? 4 : 0;
      return;
    case 3:  // ICW3
      chip.icw3 = value;
      if (c == kMaster && value != (1u << kCascadeIr)) unhandled(c, "ICW3 other than the AT wiring (slave on IR2)");
      if (c == kSlave && (value & 7) != kCascadeIr) unhandled(c, "ICW3 slave id other than 2");
      chip.initStep = chip.needIcw4 ? 4 : 0;
      return;
    case 4:  // ICW4
      if (!(value & ICW4_UPM)) unhandled(c, "8080 mode");
      if (value & ICW4_SFNM) unhandled(c, "special fully nested mode");
      chip.autoEoi = value & ICW4_AEOI;
      chip.initStep = 0;
      return;
    default:  // OCW1
      chip.imr = value;
      return;
  }
}

void PicPair::setIrq(int irq, bool level) {
  if (irq < 0 || irq > 15) {
    unhandled(kMaster, "IRQ number out of range");
    return;
  }
  // Becomes IR1 of the slave, so IR2 of the master is driven by updateCascade alone.
  if (irq == kCascadeIr) irq = 9;
  if (irq < 8) {
    chips_[kMaster].setLine(irq, level);
  } else {
    chips_[kSlave].setLine(irq - 8, level);
    updateCascade();
  }
}

void PicPair::updateCascade() {
  // The slave's INT output is what the master sees on IR2.
  chips_[kMaster].setLine(kCascadeIr, chips_[kSlave].highestRequest() >= 0);
}

bool PicPair::interruptPending() const { return chips_[kMaster].highestRequest() >= 0; }

int PicPair::acknowledge() {
  Chip& master = chips_[kMaster];
  const int ir = master.highestRequest();
  if (ir < 0) return -1;
  const uint8_t bit = static_cast<uint8_t>(1u << ir);
  master.irr &= static_cast<uint8_t>(~bit);
  if (!master.autoEoi) master.isr |= bit;
  // A directly wired input answers here: base 0x08 and IR4 give vector 0x0C.
  if (!(master.icw3 & bit)) return master.vectorBase + ir;

  Chip& slave = chips_[kSlave];
  const int sir = slave.highestRequest();
  int vector;
  if (sir < 0) {
    // No slave bit goes into service, but the master's stays set unless it runs auto-EOI.
    vector = slave.vectorBase + 7;  // spurious, as the chip answers it
  } else {
    const uint8_t sbit = static_cast<uint8_t>(1u << sir);
    slave.irr &= static_cast<uint8_t>(~sbit);
    if (!slave.autoEoi) slave.isr |= sbit;
    vector = slave.vectorBase + sir;
  }
  // Without auto-EOI the request now in service blocks its equals and lower ones, so IR2 falls;
  // the slave's EOI lets it rise again as a fresh edge.
  updateCascade();
  return vector;
}

// Only counts and prints; the caller carries on, so an ICW4 asking for 8080 mode still completes
// the initialisation.
void PicPair::unhandled(int c, const char* what) {
  ++unhandled_;
#ifndef NDEBUG
  std::fprintf(stderr, "pic %s: not modelled: %s\n", c == kMaster ? "master" : "slave", what);
#else
  (void)c;
  (void)what;
#endif
}

}  // namespace pc
