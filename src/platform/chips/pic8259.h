#pragma once
// The two 8259A interrupt controllers of a PC/AT: master at 0x20/0x21 with
// IRQ 0-7, slave at 0xA0/0xA1 with IRQ 8-15, the slave's INT output wired to
// the master's IR2.
//
// Modelled: the ICW1-ICW4 initialisation sequence, OCW1 (mask), OCW2
// (non-specific and specific EOI), OCW3 (IRR/ISR read select), edge- and
// level-triggered requests, auto-EOI, fixed priority with fully nested
// in-service blocking. Not modelled (reported in debug builds): priority
// rotation, special mask mode, poll mode, special fully nested mode, 8080 mode.
#include <cstdint>

#include "platform/pic_regs.h"

namespace pc {

class PicPair {
 public:
  // Ports, commands and the BIOS defaults reset() restores: platform/pic_regs.h.

  PicPair();

  void reset();

  // Port access; `port` is one of the four ports of pic_regs.h.
  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);

  // Level of an IRQ input (0..15). Only a change is an edge; IRQ 2 is
  // redirected to IRQ 9 as on the AT bus, since master IR2 carries the slave.
  void setIrq(int irq, bool level);

  // The CPU's interrupt acknowledge: the vector of the highest-priority
  // unmasked request not blocked by one in service, which moves from IRR to
  // ISR; a slave request goes through master IR2 and yields the slave's
  // vector. -1 when nothing is pending.
  int acknowledge();
  // The master's INT output.
  bool interruptPending() const;
  // Some unmasked request is there at all (what interruptPending() then
  // weighs against the ones in service); cheap enough to ask after every access.
  bool anyUnmaskedRequest() const { return (chips_[0].requests() & ~chips_[0].imr) != 0; }

  // Per chip, 0 = master, 1 = slave.
  uint8_t imr(int chip) const { return chips_[chip].imr; }
  uint8_t irr(int chip) const { return chips_[chip].requests(); }
  uint8_t isr(int chip) const { return chips_[chip].isr; }
  uint8_t vectorBase(int chip) const { return chips_[chip].vectorBase; }
  // Accesses the model does not handle (also reported on stderr in debug builds).
  uint32_t unhandledAccesses() const { return unhandled_; }

 private:
  struct Chip {
    uint8_t irr = 0;  // latched requests (edge mode)
    uint8_t isr = 0;
    uint8_t imr = 0xFF;
    uint8_t lines = 0;  // input levels
    uint8_t vectorBase = 0;
    uint8_t icw3 = 0;  // master: inputs with a slave; slave: its id
    bool levelTriggered = false;
    bool autoEoi = false;
    bool readIsr = false;
    bool needIcw4 = false;
    bool single = false;
    int initStep = 0;  // 0 = operational, else the ICW expected next

    uint8_t requests() const { return levelTriggered ? lines : irr; }
    int highestRequest() const;
    void setLine(int ir, bool level);
  };

  void writeCommand(int c, uint8_t value);
  void writeData(int c, uint8_t value);
  void updateCascade();
  void unhandled(int c, const char* what);

  Chip chips_[2];
  uint32_t unhandled_ = 0;
};

}  // namespace pc
