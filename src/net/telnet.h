#pragma once
// Telnet (RFC 854, 855, 1143) and its COM port control option (RFC 2217) as
// both ends of a line speak them: the values on the wire, the parser, the
// option negotiation and the encoding, written once for the client
// (ComPortClient) and the server (Rfc2217Session). Each side keeps only its
// policy: which options it asks for and takes, and what subnegotiations mean.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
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

// SET-PARITY values.
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kParityOdd = 2;
inline constexpr uint8_t kParityEven = 3;
inline constexpr uint8_t kParityMark = 4;
inline constexpr uint8_t kParitySpace = 5;

// NOTIFY-MODEMSTATE bits.
inline constexpr uint8_t kModemCts = 0x10;
inline constexpr uint8_t kModemDsr = 0x20;
inline constexpr uint8_t kModemRi = 0x40;
inline constexpr uint8_t kModemCd = 0x80;

// NOTIFY-LINESTATE bits.
inline constexpr uint8_t kLineOverrun = 0x02;
inline constexpr uint8_t kLineParityError = 0x04;
inline constexpr uint8_t kLineFramingError = 0x08;
inline constexpr uint8_t kLineBreak = 0x10;

// What a subnegotiation (its option byte first) keeps: the bytes past it (a
// long signature, say) are dropped up to its end.
inline constexpr size_t kSubnegotiationMax = 64;

// `n` bytes of data for the wire, IAC doubled.
inline void AppendData(const uint8_t* bytes, size_t n, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(bytes[i]);
    if (bytes[i] == kIac) out.push_back(kIac);
  }
}

// IAC `verb` `option`.
inline void AppendCommand(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
  out.insert(out.end(), {kIac, verb, option});
}

// IAC SB `option` `code` `value` IAC SE, IAC doubled inside.
inline void AppendSubnegotiation(uint8_t option, uint8_t code, const uint8_t* value, size_t n,
                                 std::vector<uint8_t>& out) {
  out.insert(out.end(), {kIac, kSb});
  AppendData(&option, 1, out);
  AppendData(&code, 1, out);
  AppendData(value, n, out);
  out.insert(out.end(), {kIac, kSe});
}

}  // namespace rfc2217

// One end of a Telnet connection as bytes: the parser and the option
// negotiation (RFC 1143's states without its queue: neither end here ever
// turns an option off of its own accord). The owner says which options each
// side may have on, asks for the ones it wants, and hears what came.
class TelnetCodec {
 public:
  enum class Side : uint8_t { Us, Him };
  // What a WILL, WONT, DO or DONT did to its option: nothing, turned it
  // on, or turned it off (or refused what was asked).
  enum class Change : uint8_t { None, On, Off };

  class Handler {
   public:
    virtual ~Handler() = default;
    // A run of data, IAC IAC already one 0xFF.
    virtual void data(const uint8_t* bytes, size_t n) = 0;
    // IAC and a command with no option (NOP, BREAK, a stray SE, ...).
    virtual void command(uint8_t /*code*/) {}
    // A WILL, WONT, DO or DONT after the codec has answered it.
    virtual void negotiated(uint8_t /*verb*/, uint8_t /*option*/, Change /*change*/) {}
    // A subnegotiation's body, its option byte first, IAC IAC undone, cut
    // to rfc2217::kSubnegotiationMax.
    virtual void subnegotiation(const uint8_t* body, size_t n) = 0;
  };

  // The options this end does (`us`) and lets the far end do (`him`).
  TelnetCodec(std::initializer_list<uint8_t> us, std::initializer_list<uint8_t> him);

  // WILL (for Us) or DO (for Him) `option`, unless on or asked already.
  // What is asked for is taken.
  void ask(Side side, uint8_t option, std::vector<uint8_t>& out);
  // Bytes from the far end; answers to its requests go to `out`.
  void feed(const uint8_t* bytes, size_t n, Handler& handler, std::vector<uint8_t>& out);
  bool enabled(Side side, uint8_t option) const { return state(side, option) == State::Yes; }
  // The far end acts as if it had agreed to what was asked of it: take it
  // as agreed without a word. False unless it was asked and not yet on.
  bool settle(Side side, uint8_t option);

 private:
  enum class State : uint8_t { No, WantYes, Yes };
  enum class Parse : uint8_t { Data, Iac, Option, Sub, SubIac };
  State& state(Side side, uint8_t option) { return side == Side::Us ? us_[option] : him_[option]; }
  State state(Side side, uint8_t option) const { return side == Side::Us ? us_[option] : him_[option]; }
  Change negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);
  void keep(uint8_t b) {
    if (subLength_ < sub_.size()) sub_[subLength_++] = b;
  }
  void endSubnegotiation(Handler& handler);

  std::bitset<256> takeUs_, takeHim_;
  std::array<State, 256> us_{}, him_{};
  Parse parse_ = Parse::Data;
  uint8_t verb_ = 0;
  std::array<uint8_t, rfc2217::kSubnegotiationMax> sub_{};
  size_t subLength_ = 0;
};

// The SET-PARITY code of a parity, and the parity of a code (none for a
// code RFC 2217 does not have).
inline uint8_t ParityCode(Parity parity) {
  switch (parity) {
    case Parity::Odd: return rfc2217::kParityOdd;
    case Parity::Even: return rfc2217::kParityEven;
    case Parity::Mark: return rfc2217::kParityMark;
    case Parity::Space: return rfc2217::kParitySpace;
    case Parity::None: break;
  }
  return rfc2217::kParityNone;
}

inline std::optional<Parity> ParityFromCode(unsigned code) {
  switch (code) {
    case rfc2217::kParityNone: return Parity::None;
    case rfc2217::kParityOdd: return Parity::Odd;
    case rfc2217::kParityEven: return Parity::Even;
    case rfc2217::kParityMark: return Parity::Mark;
    case rfc2217::kParitySpace: return Parity::Space;
    default: return std::nullopt;
  }
}

}  // namespace pc
