/*
 * Drives one UART through port I/O: received bytes arrive by interrupt and pass through a ring,
 * while sending polls the line status. BusInstall needs BusVector set and derives from it the
 * masks and PIC ports that BusOpen, the handler and BusClose use; BusOpen also needs BusBasePort.
 * While the port runs, the handler alone advances RingWriteIndex and BusTakeByte alone advances
 * RingReadIndex. BusInstall puts BusClose into the exit-hook chain, so pc::Halt gives the line
 * back.
 */
#include "bus/bus_port.h"

#include <cmath>

#include "platform/api.h"

BusPortRecord BusPort;
BusRingRecord BusRing;

namespace {

// UART registers as offsets from BusBasePort.
constexpr uint16_t kData = 0;         // receive buffer / transmit holding / divisor low
constexpr uint16_t kIntEnable = 1;    // interrupt enable / divisor high
constexpr uint16_t kLineControl = 3;
constexpr uint16_t kModemControl = 4;
constexpr uint16_t kLineStatus = 5;
constexpr uint16_t kModemStatus = 6;

constexpr uint8_t kLcrDivisorLatch = 0x80;
constexpr uint8_t kIerReceivedData = 0x01;
constexpr uint8_t kMcrDtrRtsOut2 = 0x0B;
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint16_t kLsrTransmitterEmpty = 0x40;
constexpr uint16_t kMasterPicCommand = 0x20;

struct IrqRow {
  uint8_t vector;
  uint8_t unmaskAnd;
  uint8_t maskOr;
  bool slave;
};

// Vector 0x0C is 0x08 plus IRQ 4, so its mask bit is 0x10 and the complement 0xEF; slave vectors
// count from 0x70.
constexpr IrqRow kBusIrqTable[] = {
    {0x0C, 0xEF, 0x10, false}, {0x0B, 0xF7, 0x08, false}, {0x0A, 0xFB, 0x04, false},
    {0x0D, 0xDF, 0x20, false}, {0x72, 0xFB, 0x04, true},  {0x73, 0xF7, 0x08, true},
    {0x74, 0xEF, 0x10, true},
};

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
  if (row->slave) {
    BusPort.PicCommandPort = 0xA0;
    BusPort.PicMaskPort = 0xA1;
  }
  // Masked first, so that no interrupt on this IRQ arrives while the exit hook and the vector are
  // being swapped.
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
  // 9600 baud gives 12, written as low byte 12 and high byte 0; the lowest rate, 4, gives 28800,
  // which still fits int16_t.
  const auto divisor = static_cast<int16_t>(std::lround(115200.0 / baud));
  // While this bit is set, offsets 0 and 1 reach the divisor; the later write of lcr clears it, so
  // interrupt enable must be written after that.
  pc::PortOut(Reg(kLineControl), kLcrDivisorLatch);
  pc::PortOut(Reg(kData), static_cast<uint8_t>(divisor & 0xFF));
  pc::PortOut(Reg(kIntEnable), static_cast<uint8_t>((divisor >> 8) & 0xFF));
  uint8_t lcr = dataBits == 8 ? 0x03 : dataBits == 7 ? 0x02 : dataBits == 6 ? 0x01 : 0x00;
  if (stopBits == 2) lcr |= 0x04;
  if (parity == 1) lcr |= 0x18;
  if (parity == 2) lcr |= 0x08;
  pc::PortOut(Reg(kLineControl), lcr);
  pc::PortOut(Reg(kIntEnable), kIerReceivedData);
  pc::PortOut(Reg(kModemControl), kMcrDtrRtsOut2);
  (void)pc::PortIn(Reg(kData));
  BusUnmaskIrq();
  (void)BusReadStatus();
}

void BusReceiveHandler() {
  const uint16_t next = Advance(BusRing.RingWriteIndex.load(std::memory_order_relaxed));
  // Read even when the ring is full, because taking the byte is what ends the UART's request.
  const uint8_t b = pc::PortIn(Reg(kData));
  // A full ring keeps its unread bytes; the new one is counted as lost.
  if (next == BusRing.RingReadIndex.load(std::memory_order_acquire)) {
    // Equal indexes mean an empty ring, so one slot stays unused: with the read index at 5 and the
    // write index at 4, it is full.
    ++BusRing.Dropped;
  } else {
    BusRing.RingSlots[next] = b;
    BusRing.RingWriteIndex.store(next, std::memory_order_release);
  }
  pc::PortOut(BusPort.PicCommandPort, BusPort.EoiCommand);
  // A slave interrupt is in service on both controllers, so each needs its own EOI.
  if (BusPort.PicCommandPort != kMasterPicCommand) pc::PortOut(kMasterPicCommand, BusPort.EoiCommand);
}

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
  uint16_t n = timeout == 0 ? 1 : timeout;
  bool available = false;
  uint8_t b;
  do {
    b = BusTakeByte(available);
    --n;
    pc::Delay(1);
  } while (!available && n != 0);
  timedOut = !available;
  return b;
}

// Modem status goes into the high byte. Reading clears the latched error and change bits, so they
// appear only in this result.
uint16_t BusReadStatus() {
  const uint16_t msr = pc::PortIn(Reg(kModemStatus));
  const uint16_t lsr = pc::PortIn(Reg(kLineStatus));
  return static_cast<uint16_t>(msr * 256 + lsr);
}

void BusWriteData(uint8_t b) { pc::PortOut(Reg(kData), b); }

void BusSendByte(uint8_t b) {
  while ((BusReadStatus() & kLsrTransmitterEmpty) == 0) {
  }
  BusWriteData(b);
}

// 0x0B becomes 0x0A: RTS and OUT2 keep their state, and without OUT2 the UART's interrupt would
// not reach the PIC.
void BusDtrLow() { pc::PortOut(Reg(kModemControl), pc::PortIn(Reg(kModemControl)) & ~kMcrDtr); }

void BusDtrHigh() { pc::PortOut(Reg(kModemControl), pc::PortIn(Reg(kModemControl)) | kMcrDtr); }

void BusClose() {
  BusMaskIrq();
  (void)pc::PortIn(Reg(kData));
  pc::SetVector(BusPort.BusVector, BusPort.SavedBusVector);
  pc::SetExitHook(BusPort.SavedBusExitHook);
}
