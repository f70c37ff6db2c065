#pragma once
// The server's side of one RFC 2217 connection as bytes: Telnet option
// negotiation, the COM port option's commands and their answers, and the
// line's data with IAC escaped. No sockets and no threads here, so every
// request and answer can be checked byte by byte.
//
// The server answers every client command N with 100 + N carrying what the
// line keeps: settings it cannot take are answered with the ones in force.
// The line has no flow control of either direction, so every flow control
// request is answered "none"; BREAK is kept as the client sets it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lines/line.h"

namespace pc {

namespace rfc2217 {

// Telnet (RFC 854, 855).
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kBreak = 243;
inline constexpr uint8_t kSe = 240;
inline constexpr uint8_t kOptBinary = 0;
inline constexpr uint8_t kOptEcho = 1;
inline constexpr uint8_t kOptSga = 3;
inline constexpr uint8_t kOptComPort = 44;

// COM port option commands, client to server; the server's are 100 higher.
inline constexpr uint8_t kSignature = 0;
inline constexpr uint8_t kSetBaudRate = 1;
inline constexpr uint8_t kSetDataSize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopSize = 4;
inline constexpr uint8_t kSetControl = 5;
inline constexpr uint8_t kNotifyLineState = 6;
inline constexpr uint8_t kNotifyModemState = 7;
inline constexpr uint8_t kFlowControlSuspend = 8;
inline constexpr uint8_t kFlowControlResume = 9;
inline constexpr uint8_t kSetLineStateMask = 10;
inline constexpr uint8_t kSetModemStateMask = 11;
inline constexpr uint8_t kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;

// SET-CONTROL values.
inline constexpr uint8_t kControlOutboundQuery = 0;
inline constexpr uint8_t kControlOutboundNone = 1;
inline constexpr uint8_t kControlOutboundXonXoff = 2;
inline constexpr uint8_t kControlOutboundHardware = 3;
inline constexpr uint8_t kControlBreakQuery = 4;
inline constexpr uint8_t kControlBreakOn = 5;
inline constexpr uint8_t kControlBreakOff = 6;
inline constexpr uint8_t kControlDtrQuery = 7;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsQuery = 10;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kControlRtsOff = 12;
inline constexpr uint8_t kControlInboundQuery = 13;
inline constexpr uint8_t kControlInboundNone = 14;
inline constexpr uint8_t kControlInboundXonXoff = 15;
inline constexpr uint8_t kControlInboundHardware = 16;
inline constexpr uint8_t kControlDcdFlow = 17;  // outbound
inline constexpr uint8_t kControlDtrFlow = 18;  // inbound
inline constexpr uint8_t kControlDsrFlow = 19;  // outbound

// PURGE-DATA values: the server's buffer of what the line received (for the
// client), of what the client sent (for the line), or both.
inline constexpr uint8_t kPurgeReceived = 1;
inline constexpr uint8_t kPurgeToSend = 2;
inline constexpr uint8_t kPurgeBoth = 3;

// NOTIFY-LINESTATE bits.
inline constexpr uint8_t kLineOverrun = 0x02;
inline constexpr uint8_t kLineParityError = 0x04;
inline constexpr uint8_t kLineFramingError = 0x08;
inline constexpr uint8_t kLineBreak = 0x10;

}  // namespace rfc2217

class Rfc2217Session {
 public:
  // What the client did, as the line sees it.
  class Events {
   public:
    virtual ~Events() = default;
    virtual void data(const uint8_t* bytes, size_t n) = 0;
    virtual void formatChanged(const LineFormat& format) = 0;
    virtual void controlChanged(bool dtr, bool rts) = 0;
    // BREAK set or cleared (a Telnet BREAK is both, at once).
    virtual void breakChanged(bool on) = 0;
    virtual void signature(std::string_view text) = 0;
    // Drop what the server holds for the client (`received`) or for the line.
    virtual void purge(bool received, bool toSend) = 0;
    // The client asks the server to stop or go on sending data.
    virtual void flowSuspended(bool suspended) = 0;
  };

  // Line errors are reported at most this often.
  static constexpr int64_t kNotifyEveryMs = 250;
  // Longer subnegotiations (a signature, say) are cut here.
  static constexpr size_t kSubnegotiationMax = 255;

  // The line starts at `initial` with DTR and RTS high. A baud rate outside
  // `speeds` (when any are given) is refused. `signature` answers a query.
  Rfc2217Session(const LineFormat& initial, std::vector<uint32_t> speeds, std::string signature);

  // What the server says first: the options it offers and asks for.
  void start(std::vector<uint8_t>& out);
  // Bytes from the client; answers are appended to `out`.
  void feed(const uint8_t* bytes, size_t n, Events& events, std::vector<uint8_t>& out);
  // Data for the client, its IAC bytes doubled.
  static void AppendData(const uint8_t* bytes, size_t n, std::vector<uint8_t>& out);
  // Errors the line saw (NOTIFY-LINESTATE bits) at wall time `nowMs`: told
  // within the client's mask, at most every kNotifyEveryMs (errors meanwhile
  // go with the next report).
  void lineErrors(uint8_t bits, int64_t nowMs, std::vector<uint8_t>& out);

  bool comPortAgreed() const { return them_[kComPortIndex] == State::Yes; }
  const LineFormat& format() const { return format_; }
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  bool breakOn() const { return break_; }
  bool suspended() const { return suspended_; }
  uint8_t lineStateMask() const { return lineMask_; }
  uint8_t modemStateMask() const { return modemMask_; }

 private:
  enum class State : uint8_t { No, WantYes, Yes };
  enum class Parse : uint8_t { Data, Iac, Option, Sub, SubIac };
  static constexpr size_t kComPortIndex = 2;

  void command(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);
  void subnegotiation(Events& events, std::vector<uint8_t>& out);
  void comPort(uint8_t code, const std::vector<uint8_t>& value, Events& events, std::vector<uint8_t>& out);
  void setControl(uint8_t value, Events& events, std::vector<uint8_t>& out);
  void answer(uint8_t code, std::initializer_list<uint8_t> value, std::vector<uint8_t>& out) const;
  void answer(uint8_t code, const uint8_t* value, size_t n, std::vector<uint8_t>& out) const;
  std::optional<uint16_t> allowedDivisor(uint32_t baud) const;
  void changeFormat(const LineFormat& next, Events& events);

  std::vector<uint32_t> speeds_;
  std::string signature_;
  LineFormat format_;
  bool dtr_ = true, rts_ = true, break_ = false, suspended_ = false;
  uint8_t lineMask_ = 0, modemMask_ = 0xFF;
  uint8_t pendingErrors_ = 0;
  std::optional<int64_t> lastNotifyMs_;

  // Options by index: binary, SGA, COM port. us_: we do it; them_: the client does.
  State us_[3] = {State::No, State::No, State::No};
  State them_[3] = {State::No, State::No, State::No};
  Parse parse_ = Parse::Data;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
  std::vector<uint8_t> plain_;  // data of one feed() so far
};

}  // namespace pc
