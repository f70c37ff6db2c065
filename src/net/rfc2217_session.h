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

#include "net/telnet.h"
#include "platform/lines/line.h"

namespace pc {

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
  static constexpr size_t kSubnegotiationMax = rfc2217::kSubnegotiationMax;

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

  bool comPortAgreed() const { return telnet_.enabled(TelnetCodec::Side::Him, rfc2217::kOptComPort); }
  const LineFormat& format() const { return format_; }
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  bool breakOn() const { return break_; }
  bool suspended() const { return suspended_; }
  uint8_t lineStateMask() const { return lineMask_; }
  uint8_t modemStateMask() const { return modemMask_; }

 private:
  void handOn(Events& events);
  void subnegotiation(const uint8_t* body, size_t n, Events& events, std::vector<uint8_t>& out);
  void comPort(uint8_t code, const std::vector<uint8_t>& value, Events& events, std::vector<uint8_t>& out);
  // SET-BAUDRATE, -DATASIZE, -PARITY and -STOPSIZE.
  void lineSetting(uint8_t code, const std::vector<uint8_t>& value, Events& events, std::vector<uint8_t>& out);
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

  // Binary and no go-aheads both ways; the COM port option is the client's.
  TelnetCodec telnet_{{rfc2217::kOptBinary, rfc2217::kOptSga},
                      {rfc2217::kOptBinary, rfc2217::kOptSga, rfc2217::kOptComPort}};
  std::vector<uint8_t> plain_;  // data of one feed() so far
};

}  // namespace pc
