#pragma once
// One conversation on the module bus: a frame out, an 8-byte reply back.
#include <cstdint>

extern uint8_t ReplyValue;
// ReplyValue as a fresh program holds it (tests).
void ExchangeReset();

// Wait flag on: the reply is awaited in 500 ms periods, for at most this long
// in all unless the caller gives its own bound (a motor's from its move), after
// which the exchange fails like any other.
constexpr uint32_t kReplyWaitMs = 600000;

// The last exchange with the wait flag on gave up: its limit passed without
// the whole reply. Set by every ReadReply.
extern bool ReplyWaitExpired;

// The round trip of COM1's line (0 on a tty or the built-in machine): every
// time limit of the bus grows by it. One that nears what the bus takes is
// told once, on stderr and in the session's record.
constexpr uint32_t kRoundTripNearMs = 400;
constexpr uint32_t kRoundTripMaxMs = 30000;
uint32_t BusRoundTripMs();

// How much later than its limit a reply on COM1's line may come when a
// segment of it, or of the frame it answers, was lost on the way: twice the
// line's retransmission time-out (the first resend may be lost too), at most
// twice kRetransmitMaxMs; 0 on a tty or the built-in machine. A reply's first
// byte waits that much longer, and every further byte of a reply that has
// begun; the bytes after a first one that never came wait as on a direct
// line, so a module that is not there costs it once.
constexpr uint32_t kRetransmitMaxMs = 3000;
uint32_t BusResendMs();

bool ReadReply(uint8_t expectedAddress, uint8_t expectedCommand, bool wait, uint32_t waitLimitMs = kReplyWaitMs);
void BusResync();
