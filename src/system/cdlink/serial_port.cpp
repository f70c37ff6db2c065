/*
 * Runs the PC's serial ports through their UART registers, with received bytes passing from an
 * interrupt handler to the program through a ring per port. PortOpen sets the line format,
 * PortActivate allocates the ring and installs the handler, PortReadByte empties the ring, and
 * PortDeactivate undoes the activation. Sending polls the UART and uses no ring. All state sits in
 * SerialPortTable, indexed by port number, and SerialInit hooks program exit so that active ports
 * are shut down. Refused settings or activations are printed, not returned.
 */
#include "system/cdlink/serial_port.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/api.h"
#include "platform/cp437.h"
#include "platform/pic_regs.h"
#include "platform/uart_regs.h"

using namespace pc::literals;

SerialPortTableRecord SerialPortTable;
// While set, PortActivate acts as if the heap were exhausted, so that path can be exercised.
bool SerialRingAllocationFails = false;

namespace {

namespace uart = pc::uart;
namespace pic = pc::pic;

// With the usual PC divisor clock of 115200, 2 baud gives 57600, which fits the 16-bit divisor; 1
// baud would not.
constexpr int32_t kMinBaud = 2;
constexpr int32_t kMaxBaud = 115200;

SerialPortTableRecord& T = SerialPortTable;

// Has to pass before the port number is used as an index into the table.
bool ValidPort(ComPort port) { return port >= kFirstComPort && port <= kLastComPort; }

uint16_t Reg(ComPort port, uint16_t offset) { return static_cast<uint16_t>(T.BasePort[port] + offset); }

// An interrupt from the slave controller also passes through the master, so both need the
// end-of-interrupt; otherwise further interrupts stay blocked.
void SendEoi(ComPort port) {
  if (T.OnSlavePic[port]) pc::PortOut(pic::kSlaveCommand, pic::OCW2_EOI);
  pc::PortOut(pic::kMasterCommand, pic::OCW2_EOI);
}

// "Schnittstelle <n><rest>", the shape of every refusal.
void RefusePort(ComPort port, std::string_view rest) {
  std::string text;  // assigned, not initialised: clang 14 crashes on the other form
  text = "Schnittstelle "_cp;
  text += std::to_string(port);
  text += rest;
  UartError(text);
}

// The handler side of the ring: a full ring keeps its unread bytes and
// counts the new one as lost.
void StoreReceived(ComPort port, uint8_t byte) {
  const uint16_t w = T.WriteIndex[port].load(std::memory_order_relaxed);
  uint16_t next = static_cast<uint16_t>(w + 1);
  if (next >= T.RingSize[port]) next = 0;
  // One slot always stays free, because equal indexes mean an empty ring. With size 4, write index
  // 3 and read index 0, next wraps to 0 and the ring is full at 3 bytes.
  if (next == T.ReadIndex[port].load(std::memory_order_acquire)) {
    T.DroppedBytes[port].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  T.RingBuffer[port][w] = byte;
  // The release store comes after the byte is in place, so a reader that sees the new index also
  // sees the byte.
  T.WriteIndex[port].store(next, std::memory_order_release);
}

// A vector takes a function without arguments, so the port is baked in as a template parameter.
// Callers have checked the port; the default stands for 4.
pc::Handler PlainHandler(ComPort port) {
  switch (port) {
    case 1: return &PortReceiveHandler<1>;
    case 2: return &PortReceiveHandler<2>;
    case 3: return &PortReceiveHandler<3>;
    default: return &PortReceiveHandler<4>;
  }
}

pc::Handler FifoHandler(ComPort port) {
  switch (port) {
    case 1: return &PortFifoReceiveHandler<1>;
    case 2: return &PortFifoReceiveHandler<2>;
    case 3: return &PortFifoReceiveHandler<3>;
    default: return &PortFifoReceiveHandler<4>;
  }
}

// Call this only once the handler can no longer run, as it writes through this pointer. Unread
// bytes are lost, and the null pointer makes PortReadByte return false.
void FreeRing(ComPort port) {
  delete[] T.RingBuffer[port];
  T.RingBuffer[port] = nullptr;
  T.RingSize[port] = 0;
  T.WriteIndex[port].store(0, std::memory_order_relaxed);
  T.ReadIndex[port].store(0, std::memory_order_relaxed);
}

}  // namespace

void UartError(std::string_view text) {
  pc::ConWrite("UART Fehler: "_cp);
  pc::ConWrite(text);
  pc::ConLineEnd();
}

void PortOpen(ComPort port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
  // Out-of-range values would divide by zero or spill into other LCR bits.
  if (!ValidPort(port) || baud < kMinBaud || baud > kMaxBaud || parity > 7 || dataBits < 5 || dataBits > 8 ||
      stopBits < 1 || stopBits > 2) {
    RefusePort(port, " Einstellung ungültig!"_cp);
    return;
  }
  // With a clock of 115200, 38400 baud gives 3: low byte 3, high byte 0.
  const uint32_t divisor = uart::kDivisorClock / static_cast<uint32_t>(baud);
  // DLAB maps the divisor over the data and interrupt-enable registers; writing the line format
  // below clears it again.
  pc::PortOut(Reg(port, uart::LCR), uart::LCR_DLAB);
  pc::PortOut(Reg(port, uart::DLL), static_cast<uint8_t>(divisor & 0xFF));
  pc::PortOut(Reg(port, uart::DLM), static_cast<uint8_t>((divisor >> 8) & 0xFF));
  // 8 data bits, no parity and 1 stop bit give 0 | 3 | 0 = 3.
  const uint8_t lcr = static_cast<uint8_t>(((stopBits - 1) << uart::LCR_STB_SHIFT) | (dataBits - 5) |
                                           (parity << uart::LCR_PARITY_SHIFT));
  pc::PortOut(Reg(port, uart::LCR), lcr);
  // On a PC, OUT2 connects the UART's interrupt output to the interrupt controller; without it no
  // receive interrupt would arrive.
  pc::PortOut(Reg(port, uart::MCR), uart::MCR_DTR | uart::MCR_RTS | uart::MCR_OUT2);
  (void)pc::PortIn(Reg(port, uart::RBR));
}

uint8_t PortVector(ComPort port) { return pic::BiosVector(T.Irq[port]); }

// These reads clear the UART's received-data, line-status and modem-status causes. A byte waiting
// in the receiver is thrown away.
void PortClearPending(ComPort port) {
  (void)pc::PortIn(Reg(port, uart::RBR));
  (void)pc::PortIn(Reg(port, uart::LSR));
  (void)pc::PortIn(Reg(port, uart::MSR));
  SendEoi(port);
}

void PortActivate(ComPort port, uint16_t ringSize, bool useFifo) {
  if (!ValidPort(port) || T.Irq[port] == 0) {
    RefusePort(port, " (noch) nicht unterstützt!"_cp);
    return;
  }
  if (T.Active[port]) {
    RefusePort(port, " bereits aktiviert!"_cp);
    return;
  }
  // The ring comes first so that a heap failure leaves the port untouched.
  uint8_t* ring = nullptr;
  // A size of 0 leaves the pointer null and is refused like a failed allocation. A ring of n bytes
  // holds n - 1.
  if (ringSize > 0 && !SerialRingAllocationFails) ring = new (std::nothrow) uint8_t[ringSize];
  if (ring == nullptr) {
    RefusePort(port, " kein Speicher für Empfangspuffer!"_cp);
    return;
  }
  std::memset(ring, 0, ringSize);

  T.Active[port] = true;
  T.RingSize[port] = ringSize;
  T.RingBuffer[port] = ring;
  T.WriteIndex[port].store(0, std::memory_order_relaxed);
  T.ReadIndex[port].store(0, std::memory_order_relaxed);
  T.DroppedBytes[port].store(0, std::memory_order_relaxed);

  bool fifo = false;
  if (useFifo) {
    pc::PortOut(Reg(port, uart::FCR),
                uart::FCR_ENABLE | uart::FCR_CLEAR_RX | uart::FCR_CLEAR_TX | uart::FCR_TRIGGER_14);
    // A UART without a working FIFO does not report these bits; it is switched back and gets the
    // one-byte handler.
    if (pc::PortIn(Reg(port, uart::IIR)) & uart::IIR_FIFO_WORKING) {
      fifo = true;
    } else {
      pc::PortOut(Reg(port, uart::FCR), uart::FCR_OFF);
    }
  }

  // Handler in place before the UART and the PIC let anything through.
  const uint8_t vector = PortVector(port);
  // Kept so that PortDeactivate can put the earlier handler back.
  T.SavedVector[port] = pc::GetVector(vector);
  pc::SetVector(vector, fifo ? FifoHandler(port) : PlainHandler(port));
  pc::PortOut(Reg(port, uart::IER), uart::IER_ERBFI);
  // A set bit in the controller's mask register blocks its line, so enabling clears it: mask bit
  // 08 turns B8 into B0, leaving the other lines alone.
  if (T.OnSlavePic[port]) {
    pc::PortOut(pic::kSlaveData, pc::PortIn(pic::kSlaveData) & static_cast<uint8_t>(~T.PicMask[port]));
  } else {
    pc::PortOut(pic::kMasterData, pc::PortIn(pic::kMasterData) & static_cast<uint8_t>(~T.PicMask[port]));
  }
  // A cause left over from before would hold the interrupt line up, and an edge-triggered
  // controller would then see no new edge.
  PortClearPending(port);
}

void PortDeactivate(ComPort port) {
  if (!ValidPort(port) || !T.Active[port]) {
    RefusePort(port, " nicht aktiv!"_cp);
    return;
  }
  T.Active[port] = false;
  // Silence the source before the vector goes back and the ring is freed.
  pc::PortOut(Reg(port, uart::IER), uart::IER_NONE);
  if (T.OnSlavePic[port]) {
    pc::PortOut(pic::kSlaveData, pc::PortIn(pic::kSlaveData) | T.PicMask[port]);
  } else {
    pc::PortOut(pic::kMasterData, pc::PortIn(pic::kMasterData) | T.PicMask[port]);
  }
  pc::PortOut(Reg(port, uart::FCR), uart::FCR_OFF);
  pc::SetVector(PortVector(port), T.SavedVector[port]);
  PortClearPending(port);
  FreeRing(port);
}

bool PortReadByte(ComPort port, uint8_t& value) {
  if (!ValidPort(port) || T.RingBuffer[port] == nullptr) return false;
  const uint16_t r = T.ReadIndex[port].load(std::memory_order_relaxed);
  // The acquire load pairs with the release in StoreReceived, making the byte visible before it is
  // read.
  if (r == T.WriteIndex[port].load(std::memory_order_acquire)) return false;
  value = T.RingBuffer[port][r];
  uint16_t next = static_cast<uint16_t>(r + 1);
  if (next >= T.RingSize[port]) next = 0;
  // Moving the index gives the slot back to the handler, so it must follow the copy.
  T.ReadIndex[port].store(next, std::memory_order_release);
  return true;
}

// Waits until the transmitter can take the byte. It needs the port opened but not activated, and
// ignores an invalid port number.
void PortSendByte(ComPort port, uint8_t value) {
  if (!ValidPort(port)) return;
  while ((pc::PortIn(Reg(port, uart::LSR)) & uart::LSR_THRE) == 0) {
  }
  pc::PortOut(Reg(port, uart::THR), value);
}

// Without a FIFO, one interrupt stands for one byte.
template <ComPort Port>
void PortReceiveHandler() {
  // Acknowledge first; the byte is read afterwards.
  SendEoi(Port);
  StoreReceived(Port, pc::PortIn(Reg(Port, uart::RBR)));
}

template <ComPort Port>
void PortFifoReceiveHandler() {
  // Received data and the character time-out both carry this bit.
  if (pc::PortIn(Reg(Port, uart::IIR)) & uart::IIR_RX_DATA) {
    // One interrupt can stand for many bytes, so the loop reads until the receiver is empty.
    do {
      StoreReceived(Port, pc::PortIn(Reg(Port, uart::RBR)));
    } while (pc::PortIn(Reg(Port, uart::LSR)) & uart::LSR_DR);
  }
  SendEoi(Port);
}

// The bodies are only in this file, so each port's handlers are instantiated here for users of the
// declarations.
template void PortReceiveHandler<1>();
template void PortReceiveHandler<2>();
template void PortReceiveHandler<3>();
template void PortReceiveHandler<4>();
template void PortFifoReceiveHandler<1>();
template void PortFifoReceiveHandler<2>();
template void PortFifoReceiveHandler<3>();
template void PortFifoReceiveHandler<4>();

// Call once: a second call would save SerialExitHook as its own predecessor.
void SerialInit() {
  T.SavedExitHook = pc::GetExitHook();
  pc::SetExitHook(&SerialExitHook);
}

void SerialExitHook() {
  for (ComPort port = kFirstComPort; port <= kLastComPort; ++port) {
    if (T.Active[port]) PortDeactivate(port);
  }
  // Putting the earlier hook back lets the rest of the exit chain run.
  pc::SetExitHook(T.SavedExitHook);
}

// Resets the table only, not the UART, interrupt controller or vectors, so ports should be
// deactivated first.
void SerialPortReset() {
  const SerialPortTableRecord fresh;
  for (int port = 0; port < kComPortSlots; ++port) {
    delete[] T.RingBuffer[port];
    T.RingBuffer[port] = nullptr;
    T.BasePort[port] = fresh.BasePort[port];
    T.Active[port] = fresh.Active[port];
    T.Irq[port] = fresh.Irq[port];
    T.PicMask[port] = fresh.PicMask[port];
    T.OnSlavePic[port] = fresh.OnSlavePic[port];
    T.SavedVector[port] = nullptr;
    T.RingSize[port] = 0;
    T.WriteIndex[port].store(0, std::memory_order_relaxed);
    T.ReadIndex[port].store(0, std::memory_order_relaxed);
    T.DroppedBytes[port].store(0, std::memory_order_relaxed);
  }
  T.SavedExitHook = nullptr;
  SerialRingAllocationFails = false;
}
