/*
 * Gives each vector a boot handler chosen by its number and runs the handlers for what the PIC
 * lets through. UART level changes reach the PIC through comIrqChanged; deliver() then enters
 * deliverPending, which acknowledges a request and calls its vector. inHandler_ stays set
 * meanwhile, so port accesses made by a handler start no nested delivery.
 */
#include "platform/pc/interrupts.h"

#include "platform/chips/pic8259.h"
#include "platform/com_ports.h"
#include "platform/pc/pc.h"
#include "platform/pic_regs.h"

namespace pc {

namespace {

// What an unused vector holds: acknowledge the controller the IRQ came
// through, and nothing else.
void DefaultMasterEoi() { PortOut(pic::kMasterCommand, pic::OCW2_EOI); }
void DefaultSlaveEoi() {
  // Both chips need it, since a slave request reaches the CPU through the master's cascade input.
  PortOut(pic::kSlaveCommand, pic::OCW2_EOI);
  PortOut(pic::kMasterCommand, pic::OCW2_EOI);
}
void DefaultIgnore() {}

bool InRange(uint8_t vector, uint8_t base) { return vector >= base && vector < base + pic::kIrqsPerChip; }

Handler DefaultHandler(uint8_t vector) {
  // Vector 0x0C lies in 0x08..0x0F and gets the master handler; 0x74 gets the slave one.
  if (InRange(vector, pic::kBiosMasterBase)) return &DefaultMasterEoi;
  if (InRange(vector, pic::kBiosSlaveBase)) return &DefaultSlaveEoi;
  return &DefaultIgnore;
}

}  // namespace

Interrupts::Interrupts(PicPair& pic) : pic_(pic) {
  for (int n = 0; n < 256; ++n) vectors_[n] = DefaultHandler(static_cast<uint8_t>(n));
}

void Interrupts::setVector(uint8_t n, Handler h) { vectors_[n] = h ? h : DefaultHandler(n); }

bool Interrupts::vectorAtBoot(uint8_t n) const { return vectors_[n] == DefaultHandler(n); }

bool Interrupts::comReleased(int com) const {
  if (com < 1 || com > kComPortCount) return false;
  const ComWiring& w = Com(com);
  const int chip = pic::OnSlave(w.irq) ? 1 : 0;
  return (pic_.imr(chip) & pic::MaskBit(w.irq)) != 0 && vectorAtBoot(w.vector);
}

void Interrupts::comIrqChanged(int index, bool level) {
  comIrq_[index] = level;
  const int irq = kComPorts[index].irq;
  bool any = false;
  // The line drops only once no port sharing it drives it, so one port going low cannot hide
  // another's request.
  for (int i = 0; i < kComPortCount; ++i)
    if (kComPorts[i].irq == irq) any = any || comIrq_[i];
  pic_.setIrq(irq, any);
}

void Interrupts::deliverPending() {
  while (pic_.anyUnmaskedRequest()) {
    const int vector = pic_.acknowledge();
    if (vector < 0) return;
    // Clears the flag even when the handler throws, as a Halt under ThrowOnHalt does; otherwise
    // delivery would stay blocked.
    struct Held {
      bool& flag;
      ~Held() { flag = false; }
    } held{inHandler_};
    inHandler_ = true;
    ++handlersRun_;
    vectors_[vector]();
  }
}

}  // namespace pc
