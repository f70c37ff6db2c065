#include "system/bus/exchange.h"

#include "system/bus/bus_port.h"
#include "platform/api.h"
#include "platform/cp437.h"
#include "system/dialogue/dialogue.h"

uint8_t ReplyValue = 0;

void ExchangeReset() { ReplyValue = 0; }

namespace {

constexpr uint16_t kReplyByteTimeout = 500;
constexpr uint16_t kDrainTimeout = 100;
constexpr uint32_t kDtrLowMs = 300;
constexpr uint32_t kSettleMs = 300;

int HexDigit(uint8_t c) { return (c >= 'A' && c <= 'F') ? c - 55 : c - 48; }

}  // namespace

bool ReadReply(uint8_t expectedAddress, uint8_t expectedCommand, bool wait) {
  uint8_t reply[8];
  bool gaveUp = false;
  for (int i = 0; i < 8; ++i) {
    bool timedOut = false;
    reply[i] = BusReceiveByte(kReplyByteTimeout, timedOut);
    if (wait && !gaveUp) {
      // A module that stays silent this long is not moving any more.
      uint32_t periods = 1;
      while (timedOut && periods < kReplyWaitPeriods) {
        reply[i] = BusReceiveByte(kReplyByteTimeout, timedOut);
        ++periods;
      }
      gaveUp = timedOut;
    }
    pc::ConWriteNumber(i + 1);
    pc::ConWrite(" ");
  }
  pc::ConWrite(kLfCr);
  pc::ConWrite("Bytes : ");
  for (uint8_t b : reply) {
    pc::ConWriteNumber(b);
    pc::ConWrite(" ");
  }
  const auto address = static_cast<uint8_t>(HexDigit(reply[0]) * 16 + HexDigit(reply[1]));
  const auto status = static_cast<uint8_t>(HexDigit(reply[4]) * 16 + HexDigit(reply[5]));
  const bool ok = (status & 0x0F) == expectedCommand && address == expectedAddress;
  if (!ok) BusResync();
  ReplyValue = status & 0xF0;
  return ok;
}

void BusResync() {
  BusDtrLow();
  pc::Delay(kDtrLowMs);
  BusDtrHigh();
  pc::Delay(kSettleMs);
  bool timedOut = false;
  do {
    (void)BusReceiveByte(kDrainTimeout, timedOut);
  } while (!timedOut);
  pc::Delay(kSettleMs);
}
