#pragma once
// One conversation on the module bus: a frame out, an 8-byte reply back.
#include <cstdint>

extern uint8_t ReplyValue;
// ReplyValue as a fresh program holds it (tests).
void ExchangeReset();

// Wait flag on: each byte is awaited in 500 ms periods, at most this many
// without a byte, after which the exchange fails like any other.
constexpr uint32_t kReplyWaitPeriods = 1200;

bool ReadReply(uint8_t expectedAddress, uint8_t expectedCommand, bool wait);
void BusResync();
