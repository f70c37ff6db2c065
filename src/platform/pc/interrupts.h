#pragma once
// Interrupt delivery of the emulated PC: the 256-entry vector table, the
// wiring of the COM ports' interrupt outputs to the PIC's IRQ lines, and the
// CPU's side of an interrupt (acknowledge, call the handler to completion
// with further interrupts held).
#include <cstdint>

#include "platform/api.h"
#include "platform/chips/pic8259.h"
#include "platform/time/interrupt_delivery.h"

namespace pc {

class Interrupts final : public InterruptDelivery {
 public:
  explicit Interrupts(PicPair& pic);
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  Handler vector(uint8_t n) const { return vectors_[n]; }
  // A null handler puts the boot handler back.
  void setVector(uint8_t n, Handler h);
  // The vector holds what the PC booted with: for the PIC's vectors a
  // handler that only sends end-of-interrupt, for the others one that does nothing.
  bool vectorAtBoot(uint8_t n) const;
  // A COM port (1..4) is as the PC booted it as far as interrupts go: its
  // IRQ masked at the PIC and its vector back to the boot handler.
  bool comReleased(int com) const;

  // The interrupt output of COM port `index` + 1 changed. Ports that share
  // an IRQ line hold it high while either drives it.
  void comIrqChanged(int index, bool level);

  // Calls the handlers of every interrupt the PIC lets through now; does
  // nothing inside a handler.
  void deliver() override {
    // Nothing raised: no acknowledge cycle to run.
    if (!inHandler_ && pic_.anyUnmaskedRequest()) deliverPending();
  }
  bool inHandler() const override { return inHandler_; }
  // Handlers called so far: a wait can tell whether anything happened during it.
  uint64_t handlersRun() const override { return handlersRun_; }

 private:
  void deliverPending();

  PicPair& pic_;
  Handler vectors_[256];
  bool comIrq_[4] = {false, false, false, false};
  bool inHandler_ = false;
  uint64_t handlersRun_ = 0;
};

}  // namespace pc
