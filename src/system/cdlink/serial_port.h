#pragma once
// A general interrupt-driven driver for the serial ports COM1 to COM4: speed
// and line format, a receive handler per port that fills a ring on the heap,
// byte-wise reading out of the ring, polled sending, and an exit hook that
// releases every activated port however the program ends.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/api.h"
#include "platform/com_ports.h"
#include "platform/pic_regs.h"

using ComPort = uint8_t;  // valid 1..4

constexpr ComPort kFirstComPort = 1;
constexpr ComPort kLastComPort = 4;
// The per-port arrays are indexed by ComPort directly; element 0 is unused.
constexpr int kComPortSlots = kLastComPort + 1;

struct SerialPortTableRecord {
  // Configuration (only Active is ever written by the driver).
  uint16_t BasePort[kComPortSlots] = {0, pc::Com(1).base, pc::Com(2).base, pc::Com(3).base, pc::Com(4).base};
  bool Active[kComPortSlots] = {};
  // COM3 and COM4 share their IRQs with COM1 and COM2; the driver leaves them out.
  uint8_t Irq[kComPortSlots] = {0, pc::Com(1).irq, pc::Com(2).irq, 0, 0};  // 0: port not supported
  uint8_t PicMask[kComPortSlots] = {0, pc::pic::MaskBit(pc::Com(1).irq), pc::pic::MaskBit(pc::Com(2).irq), 0x00, 0x00};
  bool OnSlavePic[kComPortSlots] = {};

  // Run-time state.
  pc::Handler SavedVector[kComPortSlots] = {};
  pc::ExitHook SavedExitHook = nullptr;
  uint16_t RingSize[kComPortSlots] = {};
  uint8_t* RingBuffer[kComPortSlots] = {};
  // WriteIndex is written only by the port's receive handler, ReadIndex only
  // by PortReadByte; each side publishes with release and reads the other's
  // with acquire.
  std::atomic<uint16_t> WriteIndex[kComPortSlots] = {};
  std::atomic<uint16_t> ReadIndex[kComPortSlots] = {};
  // Bytes the handler threw away because the ring held RingSize - 1 unread
  // bytes already; written only by the handler, cleared at activation.
  std::atomic<uint32_t> DroppedBytes[kComPortSlots] = {};
};

extern SerialPortTableRecord SerialPortTable;

// Tests: while true, ring allocation fails as on an exhausted heap.
extern bool SerialRingAllocationFails;

// Programs speed and line format. Arguments outside port 1..4, baud 2..115200,
// parity 0..7, data bits 5..8, stop bits 1..2 are refused through UartError
// and no register is touched.
void PortOpen(ComPort port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
// Allocates the ring, installs the receive handler, enables receive interrupts.
// Refusals (unsupported port, already active, no memory for the ring; a ring
// size of 0 counts as no memory) go through UartError and change nothing.
void PortActivate(ComPort port, uint16_t ringSize, bool useFifo);
void PortDeactivate(ComPort port);
// Oldest unread byte into `value`; false (value untouched) when none is there
// or the port has no ring. Never waits.
bool PortReadByte(ComPort port, uint8_t& value);
// Waits for the transmitter holding register to empty, then writes the byte.
void PortSendByte(ComPort port, uint8_t value);

// "UART Fehler: " and the text, then a line end.
void UartError(std::string_view text);

void SerialInit();
void SerialExitHook();

uint8_t PortVector(ComPort port);
void PortClearPending(ComPort port);

// Interrupt entries, one per port and mode, with the port fixed.
template <ComPort Port>
void PortReceiveHandler();
template <ComPort Port>
void PortFifoReceiveHandler();

extern template void PortReceiveHandler<1>();
extern template void PortReceiveHandler<2>();
extern template void PortReceiveHandler<3>();
extern template void PortReceiveHandler<4>();
extern template void PortFifoReceiveHandler<1>();
extern template void PortFifoReceiveHandler<2>();
extern template void PortFifoReceiveHandler<3>();
extern template void PortFifoReceiveHandler<4>();

// Back to the initialised data of a fresh program (tests); frees any ring.
void SerialPortReset();
