#pragma once
// A serial line between a UART of the emulated PC and whatever sits at its far
// end: the simulated machine, a scripted peer in a test, or a Linux tty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/time.h"

namespace pc {

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };

// What a UART's divisor latch and line control register make of the wire.
struct LineFormat {
  uint16_t divisor = 12;  // 115200 / baud; 0 acts as 65536, as on the chip
  uint8_t dataBits = 8;   // 5..8
  uint8_t stopBits = 1;   // 1 or 2 (1.5 for 5 data bits is counted as 2)
  Parity parity = Parity::None;

  bool operator==(const LineFormat&) const = default;

  // Bits on the wire per character: start + data + parity + stop.
  int bitsPerChar() const { return 1 + dataBits + (parity == Parity::None ? 0 : 1) + stopBits; }
  // Duration of one character on the wire (1.8432 MHz crystal, 16 clocks per bit).
  Time charTime() const {
    const int64_t div = divisor == 0 ? 65536 : divisor;
    return static_cast<Time>(bitsPerChar()) * div * 16 * 1000000000LL / 1843200;
  }
  uint32_t baud() const { return 115200u / (divisor == 0 ? 65536u : divisor); }

  static LineFormat Make(uint32_t baud, uint8_t dataBits = 8, Parity parity = Parity::None, uint8_t stopBits = 1) {
    return LineFormat{static_cast<uint16_t>(115200u / baud), dataBits, stopBits, parity};
  }
};

// Deterministic damage of a character that crossed the wire in a format the
// receiver does not use: different speed, size, parity or stop bits.
inline uint8_t DamageByte(uint8_t byte, const LineFormat& sent, const LineFormat& used) {
  uint32_t h = byte * 0x9Du + sent.divisor * 31u + used.divisor * 17u + sent.dataBits * 7u + used.dataBits * 3u +
               static_cast<uint32_t>(sent.parity) * 5u;
  uint8_t v = static_cast<uint8_t>(h ^ (h >> 8));
  if (v == byte) v ^= 0x5A;
  return v;
}

// The UART side of a line, as a backend sees it.
class LineEndpoint {
 public:
  virtual ~LineEndpoint() = default;
  // A character whose stop bit arrives now, sent in `format`. A format that
  // differs from the UART's own arrives damaged (framing error).
  virtual void receive(uint8_t byte, const LineFormat& format) = 0;
  // Modem status inputs from the far end (CTS, DSR, RI, DCD). Modem inputs
  // are not modelled by the line backends: none calls this, so outside
  // loop-back MSR reads them all low and raises no modem-status interrupt.
  // Nothing here needs them (no driver enables that interrupt or looks at
  // more than LSR), a pty has none to read, and a tty tells of a change only
  // to an ioctl that blocks, not to poll. Scripted far ends in tests use it.
  virtual void setModemInputs(bool cts, bool dsr, bool ri, bool dcd) = 0;
  // Whether another character is already on its way out after the one just
  // handed to the backend (a backend that carries bytes in packets holds
  // on then); nothing when the endpoint cannot tell, and bytes go at once.
  virtual std::optional<bool> sending() const { return std::nullopt; }
  // The far end is gone (device unplugged, connection dropped).
  virtual void lineGone(const std::string& why) { (void)why; }
  // The far end that had gone is reached again (`what` tells how it went).
  virtual void lineBack(const std::string& what) { (void)what; }
};

// Sees what crosses a line where a UART meets its backend: bytes as they
// leave the UART (sent, toward the machine) and as it takes them in
// (received), the modem lines and format it drives, and the line's end.
// Whoever records a session sets one per line.
class LineTap {
 public:
  virtual ~LineTap() = default;
  virtual void sent(uint8_t byte, Time at) = 0;
  virtual void received(uint8_t byte, Time at) = 0;
  virtual void modemLines(bool dtr, bool rts, Time at) = 0;
  virtual void formatChanged(const LineFormat& format, Time at) = 0;
  virtual void gone(const std::string& why, Time at) = 0;
  // A byte that crossed in a format its receiver does not use, so it
  // arrived damaged; `why` names both formats. A tap that makes nothing of
  // that takes it as sent or received.
  virtual void misread(bool sent, uint8_t byte, Time at, std::string_view why) {
    (void)why;
    if (sent)
      this->sent(byte, at);
    else
      received(byte, at);
  }
  virtual void back(const std::string& what, Time at) = 0;
  // The line's round trip, told when it nears what the bus can take.
  virtual void roundTrip(uint32_t ms, Time at) {
    (void)ms;
    (void)at;
  }
};

// Hands what crosses a line on to several taps, in the order they came.
class LineTapFan : public LineTap {
 public:
  void add(LineTap* tap) { taps_.push_back(tap); }
  void clear() { taps_.clear(); }
  size_t size() const { return taps_.size(); }
  LineTap* first() const { return taps_.empty() ? nullptr : taps_.front(); }
  void sent(uint8_t byte, Time at) override {
    for (LineTap* t : taps_) t->sent(byte, at);
  }
  void received(uint8_t byte, Time at) override {
    for (LineTap* t : taps_) t->received(byte, at);
  }
  void modemLines(bool dtr, bool rts, Time at) override {
    for (LineTap* t : taps_) t->modemLines(dtr, rts, at);
  }
  void formatChanged(const LineFormat& format, Time at) override {
    for (LineTap* t : taps_) t->formatChanged(format, at);
  }
  void gone(const std::string& why, Time at) override {
    for (LineTap* t : taps_) t->gone(why, at);
  }
  void misread(bool sent, uint8_t byte, Time at, std::string_view why) override {
    for (LineTap* t : taps_) t->misread(sent, byte, at, why);
  }
  void back(const std::string& what, Time at) override {
    for (LineTap* t : taps_) t->back(what, at);
  }
  void roundTrip(uint32_t ms, Time at) override {
    for (LineTap* t : taps_) t->roundTrip(ms, at);
  }

 private:
  std::vector<LineTap*> taps_;
};

// The far end of a line, as the UART sees it.
class LineBackend {
 public:
  virtual ~LineBackend() = default;
  // Called once when attached; the backend keeps the endpoint to deliver bytes.
  virtual void attach(LineEndpoint* uart) { uart_ = uart; }
  // A character has left the UART's shift register completely, now.
  virtual void transmit(uint8_t byte, const LineFormat& format) = 0;
  // The UART's divisor or line control changed.
  virtual void formatChanged(const LineFormat& format) { (void)format; }
  // DTR or RTS changed. Returns false when the line cannot carry modem lines
  // (a pty, a raw network line); the UART does not act on that, as the chip
  // could not tell either: the backend says so once itself and the drivers
  // go on without the lines.
  virtual bool setModemLines(bool dtr, bool rts) {
    (void)dtr;
    (void)rts;
    return false;
  }
  // The line is held low (a break) from now on, or released.
  virtual void setBreak(bool on) { (void)on; }
  // The characters queued to follow the one just handed to the endpoint
  // back to back (a far end that queues its output knows; none where it
  // cannot tell).
  virtual std::vector<uint8_t> backToBack() const { return {}; }
  // The round trip to the far end as the line measures it now, in ms: 0 where
  // there is none to speak of (a tty, the built-in machine). The system's time
  // limits on this line grow by it.
  virtual uint32_t roundTripMs() const { return 0; }
  // How long the line's transport would take now to send a lost segment
  // again (TCP's retransmission time-out), in ms: 0 where nothing is resent.
  virtual uint32_t retransmitMs() const { return 0; }

 protected:
  LineEndpoint* uart_ = nullptr;
};

}  // namespace pc
