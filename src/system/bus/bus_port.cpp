/*
 * Drives a UART with interrupts for receiving and polling for sending. BusPort must hold the
 * vector and base port before BusInstall hooks the interrupt; BusOpen then sets the line format
 * and unmasks it, and BusClose masks it and restores what was saved. In operation the handler
 * alone moves the write index and the reader alone the read index, so the ring needs no lock.
 */
#include "system/bus/bus_port.h"

#include <cmath>

#include "platform/api.h"
#include "platform/pic_regs.h"
#include "platform/uart_regs.h"

BusPortRecord BusPort;
BusRingRecord BusRing;

namespace {

namespace uart = pc::uart;
namespace pic = pc::pic;

struct IrqRow {
  uint8_t vector;
  uint8_t unmaskAnd;
  uint8_t maskOr;
  bool slave;
};

constexpr IrqRow Row(int irq) {
  return {pic::BiosVector(irq), static_cast<uint8_t>(~pic::MaskBit(irq)), pic::MaskBit(irq), pic::OnSlave(irq)};
}

// The vectors the driver can hook: IRQ 4, 3, 2, 5 and 10, 11, 12.
constexpr IrqRow kBusIrqTable[] = {Row(4), Row(3), Row(2), Row(5), Row(10), Row(11), Row(12)};

// Data bits 5..8 as LCR's word length field.
uint8_t WordLength(uint8_t dataBits) {
  // Anything other than 6, 7 or 8 falls through to five bits.
  return dataBits == 8 ? 0x03 : dataBits == 7 ? 0x02 : dataBits == 6 ? 0x01 : 0x00;
}

// The ring has 1025 slots: 1023 goes to 1024, and 1024 wraps to 0.
uint16_t Advance(uint16_t index) { return index >= kBusRingLast ? 0 : static_cast<uint16_t>(index + 1); }

uint16_t Reg(uint16_t offset) { return static_cast<uint16_t>(BusPort.BusBasePort + offset); }

}  // namespace

void BusPortReset() {
  BusPort = BusPortRecord{};
  BusRing.RingWriteIndex.store(0);
  BusRing.RingReadIndex.store(0);
  for (auto& s : BusRing.RingSlots) s = 0;
  BusRing.Dropped = 0;
}

// Reading the mask back first keeps the bits of the other interrupts on the same controller.
void BusMaskIrq() { pc::PortOut(BusPort.PicMaskPort, pc::PortIn(BusPort.PicMaskPort) | BusPort.MaskOr); }

void BusUnmaskIrq() { pc::PortOut(BusPort.PicMaskPort, pc::PortIn(BusPort.PicMaskPort) & BusPort.UnmaskAnd); }

void BusInstall() {
  const IrqRow* row = nullptr;
  for (const auto& r : kBusIrqTable)
    if (r.vector == BusPort.BusVector) {
      row = &r;
      break;
    }
  if (!row) {
    pc::ConWrite(" falscher IRQ ! ");
    pc::ConLineEnd();
    pc::Halt(1);
  }
  BusPort.UnmaskAnd = row->unmaskAnd;
  BusPort.MaskOr = row->maskOr;
  // The record's defaults already name the master controller, so only a slave row changes the
  // ports, and this must precede the first mask access below.
  if (row->slave) {
    BusPort.PicCommandPort = pic::kSlaveCommand;
    BusPort.PicMaskPort = pic::kSlaveData;
  }
  // Masked before the vector is swapped, and left so until BusOpen has programmed the UART.
  BusMaskIrq();
  BusPort.SavedBusExitHook = pc::GetExitHook();
  pc::SetExitHook(BusClose);
  BusPort.SavedBusVector = pc::GetVector(BusPort.BusVector);
  pc::SetVector(BusPort.BusVector, BusReceiveHandler);
  BusRing.RingWriteIndex.store(0, std::memory_order_release);
  BusRing.RingReadIndex.store(0, std::memory_order_release);
}

void BusOpen(double baud, uint8_t dataBits, uint8_t stopBits, uint8_t parity) {
  BusMaskIrq();
  // Rates below 4 baud would not fit the divisor; keep them at its limit.
  if (!(baud >= 4.0)) baud = 4.0;
  // 9600 baud gives 12, and the lowest rate of 4 gives 28800, which still fits int16_t. The
  // negated test above also catches NaN.
  const auto divisor = static_cast<int16_t>(std::lround(115200.0 / baud));
  // While DLAB is set, the first two registers are the divisor latch; the LCR write below clears
  // it again, so it must come before IER and RBR are used.
  pc::PortOut(Reg(uart::LCR), uart::LCR_DLAB);
  pc::PortOut(Reg(uart::DLL), static_cast<uint8_t>(divisor & 0xFF));
  pc::PortOut(Reg(uart::DLM), static_cast<uint8_t>((divisor >> 8) & 0xFF));
  uint8_t lcr = WordLength(dataBits);
  if (stopBits == 2) lcr |= uart::LCR_STB;
  // Parity 1 is even, 2 is odd, and other values mean none.
  if (parity == 1) lcr |= uart::LCR_PEN | uart::LCR_EPS;
  if (parity == 2) lcr |= uart::LCR_PEN;
  pc::PortOut(Reg(uart::LCR), lcr);
  pc::PortOut(Reg(uart::IER), uart::IER_ERBFI);
  // On PC hardware OUT2 gates the UART's interrupt line. The RBR read that follows discards a
  // stale byte before interrupts are let through.
  pc::PortOut(Reg(uart::MCR), uart::MCR_DTR | uart::MCR_RTS | uart::MCR_OUT2);
  (void)pc::PortIn(Reg(uart::RBR));
  BusUnmaskIrq();
  (void)BusReadStatus();
}

void BusReceiveHandler() {
  const uint16_t next = Advance(BusRing.RingWriteIndex.load(std::memory_order_relaxed));
  // Read even when the ring is full, because reading RBR is what clears the UART's receive
  // interrupt.
  const uint8_t b = pc::PortIn(Reg(uart::RBR));
  // A full ring keeps its unread bytes; the new one is counted as lost.
  if (next == BusRing.RingReadIndex.load(std::memory_order_acquire)) {
    ++BusRing.Dropped;
  } else {
    BusRing.RingSlots[next] = b;
    // Published after the slot is filled, so a reader that sees the new index also sees the byte.
    BusRing.RingWriteIndex.store(next, std::memory_order_release);
  }
  pc::PortOut(BusPort.PicCommandPort, BusPort.EoiCommand);
  // An interrupt from the slave also occupies the master's cascade input, so both need the
  // end-of-interrupt.
  if (BusPort.PicCommandPort != pic::kMasterCommand) pc::PortOut(pic::kMasterCommand, BusPort.EoiCommand);
}

// Equal indices mean empty, and each index names the slot last used, hence the step before
// reading. 0xFF can also be real data, so only `available` tells.
uint8_t BusTakeByte(bool& available) {
  const uint16_t read = BusRing.RingReadIndex.load(std::memory_order_relaxed);
  available = read != BusRing.RingWriteIndex.load(std::memory_order_acquire);
  if (!available) return kNoBusByte;
  const uint16_t next = Advance(read);
  const uint8_t b = BusRing.RingSlots[next];
  BusRing.RingReadIndex.store(next, std::memory_order_release);
  return b;
}

uint8_t BusReceiveByte(uint16_t timeout, bool& timedOut) {
  // Zero would wrap at the decrement, so it counts as one poll.
  uint16_t n = timeout == 0 ? 1 : timeout;
  bool available = false;
  uint8_t b;
  do {
    b = BusTakeByte(available);
    --n;
    // The delay follows a successful poll too, so each byte taken costs one tick.
    pc::Delay(1);
  } while (!available && n != 0);
  timedOut = !available;
  return b;
}

uint16_t BusReadStatus() {
  const uint16_t msr = pc::PortIn(Reg(uart::MSR));
  const uint16_t lsr = pc::PortIn(Reg(uart::LSR));
  // The line status stays in the low byte, where BusSendByte tests it: MSR 0x30 and LSR 0x60 give
  // 0x3060.
  return static_cast<uint16_t>(msr * 256 + lsr);
}

void BusWriteData(uint8_t b) { pc::PortOut(Reg(uart::THR), b); }

void BusSendByte(uint8_t b) {
  while ((BusReadStatus() & uart::LSR_TEMT) == 0) {
  }
  BusWriteData(b);
}

void BusDtrLow() { pc::PortOut(Reg(uart::MCR), pc::PortIn(Reg(uart::MCR)) & ~uart::MCR_DTR); }

void BusDtrHigh() { pc::PortOut(Reg(uart::MCR), pc::PortIn(Reg(uart::MCR)) | uart::MCR_DTR); }

void BusClose() {
  BusMaskIrq();
  (void)pc::PortIn(Reg(uart::RBR));
  pc::SetVector(BusPort.BusVector, BusPort.SavedBusVector);
  pc::SetExitHook(BusPort.SavedBusExitHook);
}
