// ReadReply fed arbitrary bytes at arbitrary times on the module bus.
//
// Input: flags (bit 0 wait flag, bit 1 a second exchange follows, bits 4-7
// the expected command), the expected address, then pairs of (gap, byte): the
// byte is due that long after the one before it (see GapTime).
//
// The wait flag holds for an exchange only while eight bytes are still to
// come: a module that stays silent is waited for 1200 periods of 500 ms, ten
// minutes of polling that would take the fuzzer a second per input. The
// exchange's own tests cover that give-up.
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/console/console.h"
#include "platform/pc/pc.h"
#include "support/bus_open.h"
#include "support/fresh_state.h"
#include "support/scripted_line.h"
#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"

namespace {

// Fine steps near a byte's time, coarse ones up to and past the per-byte
// time-out, the drain's 100 ms and a late module's 2 s.
pc::Time GapTime(uint8_t g) {
  if (g < 64) return pc::Milliseconds(g);
  if (g < 192) return pc::Milliseconds((int64_t{g} - 64) * 10);
  return pc::Milliseconds((int64_t{g} - 192) * 250);
}

int HexDigit(uint8_t c) { return (c >= 'A' && c <= 'F') ? c - 55 : c - 48; }

// The eight values the exchange wrote, or false when its output is not the
// counters, LF CR, "Bytes : " and eight decimal values each with a blank.
bool ParseShownBytes(std::string_view out, uint8_t (&bytes)[8]) {
  constexpr std::string_view kHead = "1 2 3 4 5 6 7 8 \n\rBytes : ";
  if (out.substr(0, kHead.size()) != kHead) return false;
  out.remove_prefix(kHead.size());
  for (uint8_t& b : bytes) {
    unsigned v = 0;
    const auto r = std::from_chars(out.data(), out.data() + out.size(), v);
    if (r.ec != std::errc() || v > 255 || r.ptr == out.data() + out.size() || *r.ptr != ' ') return false;
    if (out[0] == '0' && r.ptr - out.data() > 1) return false;  // no leading zeros
    b = static_cast<uint8_t>(v);
    out.remove_prefix(static_cast<size_t>(r.ptr - out.data()) + 1);
  }
  return out.empty();
}

// Bytes on their way to the exchange: queued on the line or in the ring.
size_t BytesToCome(const testing_support::ScriptedLine& line) {
  const uint16_t r = BusRing.RingReadIndex.load();
  const uint16_t w = BusRing.RingWriteIndex.load();
  const size_t inRing = w >= r ? w - r : kBusRingLast + 1u - (r - w);
  return line.pending() + inRing;
}

size_t DtrPulses(const testing_support::ScriptedLine& line) {
  size_t n = 0;
  for (const auto& m : line.modemChanges())
    if (!m.first) ++n;
  return n;
}

}  // namespace

SONARIA_FUZZ_TARGET(FuzzReply) {
  static fuzz::MemFile out("reply_console");
  static const int nullIn = open("/dev/null", O_RDONLY);
  static std::unique_ptr<testing_support::ScriptedLine> line;

  fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const bool waitFlag = flags & 1;
  const int exchanges = (flags & 2) ? 2 : 1;
  const uint8_t expectedCommand = flags >> 4;
  const uint8_t expectedAddress = in.byte();

  pc::Computer& pc = testing_support::ResetAll();  // the old PC goes before the line it points to
  line = std::make_unique<testing_support::ScriptedLine>(pc::LineFormat::Make(9600));
  line->plugInto(pc, 1);
  pc::ConOpen({nullIn, out.fd(), false, pc::WaitOnPc});
  out.reset();
  testing_support::OpenBusAsStartUpDoes();

  pc::Time due = pc.now();
  const pc::Time byteTime = pc::LineFormat::Make(9600).charTime();
  while (in.left() >= 2) {
    due += byteTime;  // bytes queue back to back at the line's pace
    due += GapTime(in.byte());
    line->sendAt(due, std::string(1, static_cast<char>(in.byte())));
  }

  size_t shown = 0;
  for (int e = 0; e < exchanges; ++e) {
    const pc::Time start = pc.now();
    const size_t pulses = DtrPulses(*line);
    const bool wait = waitFlag && BytesToCome(*line) >= 8;
    const bool ok = ReadReply(expectedAddress, expectedCommand, wait);
    pc::ConFlush();
    const std::string all = out.contents();
    uint8_t b[8];
    FUZZ_CHECK(ParseShownBytes(std::string_view(all).substr(shown), b));
    shown = all.size();

    const auto address = static_cast<uint8_t>(HexDigit(b[0]) * 16 + HexDigit(b[1]));
    const auto status = static_cast<uint8_t>(HexDigit(b[4]) * 16 + HexDigit(b[5]));
    FUZZ_CHECK(ok == (address == expectedAddress && (status & 0x0F) == expectedCommand));
    FUZZ_CHECK(ReplyValue == (status & 0xF0));
    // A failed exchange resynchronises once, a good one not at all.
    FUZZ_CHECK(DtrPulses(*line) == pulses + (ok ? 0 : 1));
    FUZZ_CHECK(BusRing.RingReadIndex.load() <= kBusRingLast && BusRing.RingWriteIndex.load() <= kBusRingLast);
    if (!wait) {
      // Eight 500 ms waits, a resync of about 1 s, and a drain that lasts
      // while the far end keeps sending.
      const pc::Time limit = pc::Seconds(6) + std::max<pc::Time>(0, due - start) + pc::Milliseconds(200);
      FUZZ_CHECK(pc.now() - start <= limit);
    }
  }
  return 0;
}
