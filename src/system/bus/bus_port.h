#pragma once
// The small interrupt-driven driver of the module bus UART.
#include <atomic>
#include <cstdint>

#include "platform/api.h"
#include "platform/pic_regs.h"

struct BusPortRecord {
  uint8_t BusVector = 0;
  uint16_t BusBasePort = 0;
  pc::Handler SavedBusVector = nullptr;
  pc::ExitHook SavedBusExitHook = nullptr;
  uint8_t UnmaskAnd = 0;
  uint8_t MaskOr = 0;
  uint16_t PicCommandPort = pc::pic::kMasterCommand;
  uint16_t PicMaskPort = pc::pic::kMasterData;
  uint8_t EoiCommand = pc::pic::OCW2_EOI;
};

constexpr uint16_t kBusRingLast = 1024;  // slots 0..1024

struct BusRingRecord {
  std::atomic<uint16_t> RingWriteIndex{0};
  std::atomic<uint16_t> RingReadIndex{0};
  uint8_t RingSlots[kBusRingLast + 1] = {};
  uint32_t Dropped = 0;  // bytes lost because the ring was full
};

extern BusPortRecord BusPort;
extern BusRingRecord BusRing;

// The value BusTakeByte/BusReceiveByte return when no byte was there.
constexpr uint8_t kNoBusByte = 0xFF;

void BusInstall();
void BusOpen(double baud, uint8_t dataBits, uint8_t stopBits, uint8_t parity);
void BusSendByte(uint8_t b);
uint8_t BusReceiveByte(uint16_t timeout, bool& timedOut);
uint8_t BusTakeByte(bool& available);
void BusDtrLow();
void BusDtrHigh();
void BusClose();

void BusReceiveHandler();
void BusMaskIrq();
void BusUnmaskIrq();
uint16_t BusReadStatus();
void BusWriteData(uint8_t b);

// Back to the initialised data of a fresh program (tests).
void BusPortReset();
