#include "system/bus/exchange.h"

#include <algorithm>
#include <string>

#include "platform/api.h"
#include "platform/cp437.h"
#include "system/bus/bus_port.h"
#include "system/dialogue/dialogue.h"

uint8_t ReplyValue = 0;
bool ReplyWaitExpired = false;

namespace {
bool noiseReported = false;  // the drain's giving up is said once
bool roundTripTold = false;
bool lateReplyTold = false;  // a reply missed on a network line is said once
}  // namespace

void ExchangeReset() {
  ReplyValue = 0;
  ReplyWaitExpired = false;
  noiseReported = false;
  roundTripTold = false;
  lateReplyTold = false;
}

uint32_t BusRoundTripMs() {
  const uint32_t rtt = std::min<uint32_t>(pc::LineRoundTripMs(1), kRoundTripMaxMs);
  if (rtt >= kRoundTripNearMs && !roundTripTold) {
    roundTripTold = true;
    pc::LineRoundTripNote(1, rtt,
                          "COM1: round trip " + std::to_string(rtt) +
                              " ms; the bus's time limits grow by it, but this is near what the bus takes: a reply "
                              "held up 500 ms and two resends beyond it counts as missing");
  }
  return rtt;
}

uint32_t BusResendMs() { return 2 * std::min<uint32_t>(pc::LineRetransmitMs(1), kRetransmitMaxMs); }

namespace {

constexpr uint32_t kReplyByteTimeout = 500;
constexpr uint16_t kDrainTimeout = 100;
// A drain that finds no 100 ms of silence in this many 1 ms polls gives up:
// a reply is 8 bytes (8 ms at 9600 baud), so a bus that stays busy for a
// second is noise, a module stuck transmitting or a wrong speed, and the
// next exchange fails and resynchronises again.
constexpr uint32_t kDrainLimit = 1000;
constexpr uint32_t kDtrLowMs = 300;
constexpr uint32_t kSettleMs = 300;

int HexDigit(uint8_t c) { return (c >= 'A' && c <= 'F') ? c - 55 : c - 48; }

}  // namespace

bool ReadReply(uint8_t expectedAddress, uint8_t expectedCommand, bool wait, uint32_t waitLimitMs) {
  uint8_t reply[8];
  bool gaveUp = false;
  // The periods the whole reply may take: a module silent this long is not
  // moving any more, or never got the frame.
  // On a network line each limit grows by the round trip, and the first
  // byte's and those of a reply under way by what a lost segment's resends take.
  const uint32_t rtt = BusRoundTripMs();
  const uint32_t resend = BusResendMs();
  const auto byteTimeout = static_cast<uint16_t>(kReplyByteTimeout + rtt);
  uint32_t periodsLeft = std::max<uint32_t>(1, (waitLimitMs + rtt + byteTimeout - 1) / byteTimeout);
  bool begun = false;
  bool missed = false;  // a byte's limit passed
  for (int i = 0; i < 8; ++i) {
    bool timedOut = false;
    if (gaveUp) {
      // Whatever came is taken as it is; no further wait for a module already given up on.
      reply[i] = BusReceiveByte(1, timedOut);
    } else {
      const bool mayBeResent = i == 0 || begun;
      reply[i] = BusReceiveByte(static_cast<uint16_t>(byteTimeout + (mayBeResent ? resend : 0)), timedOut);
      if (wait) {
        // Only silent periods count against the limit.
        while (timedOut && --periodsLeft > 0) reply[i] = BusReceiveByte(byteTimeout, timedOut);
        gaveUp = timedOut;
      }
      if (i == 0) begun = !timedOut;
      missed = missed || timedOut;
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
  if (!ok && missed && !wait && (rtt > 0 || resend > 0) && !lateReplyTold) {
    // Over a network the operator should know what the line was doing when a
    // reply did not come whole: the screen says only that the module is not ready.
    lateReplyTold = true;
    pc::LineNote(std::string(begun ? "COM1: a reply broken off" : "COM1: no reply") + " within " +
                 std::to_string(byteTimeout + resend) + " ms (round trip " + std::to_string(rtt) +
                 " ms, a lost segment resent after " + std::to_string(resend / 2) +
                 " ms): a module that is not there, or a link that loses packets");
  }
  if (!ok) BusResync();
  ReplyValue = status & 0xF0;
  ReplyWaitExpired = gaveUp;
  return ok;
}

void BusResync() {
  BusDtrLow();
  pc::Delay(kDtrLowMs);
  BusDtrHigh();
  pc::Delay(kSettleMs);
  // One poll at a time, as BusReceiveByte(100) would poll until it times out;
  // over a network what was under way when the pulse went out still comes.
  const uint32_t rtt = BusRoundTripMs();
  uint32_t quiet = 0;
  for (uint32_t polls = 0; quiet < kDrainTimeout + rtt; ++polls) {
    if (polls == kDrainLimit + rtt) {
      if (!noiseReported) pc::LineNote("COM1: the line does not go quiet (noise?)");
      noiseReported = true;
      break;
    }
    bool timedOut = false;
    (void)BusReceiveByte(1, timedOut);
    quiet = timedOut ? quiet + 1 : 0;
  }
  pc::Delay(kSettleMs);
}
