#pragma once
// The client's half of telnet with the COM port control option (RFC 2217),
// as bytes in and bytes out: no sockets, no threads, no library. Telnet
// itself is the shared codec's (net/telnet.h); this is the client's policy.
//
// The client offers the option (WILL COM-PORT-OPTION) with binary mode and
// no go-ahead, and sends nothing of the option until the server has agreed
// (DO, or WILL): line settings asked before then wait. On agreement it asks
// for the modem and line states it wants to hear of. Every answer is matched
// to its request by its code (100 + the request's), SET-CONTROL's by the
// value's range (DTR or RTS); codes and values it never asked for are passed
// over. A server that declines the option (DONT or WONT) is reported once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/telnet.h"

namespace pc {

using Bytes = std::vector<uint8_t>;

enum class ComSetting : uint8_t { Baud, DataSize, Parity, StopSize, Dtr, Rts, ModemMask, LineMask, kCount };

struct ComPortEvent {
  enum Kind : uint8_t {
    Data,        // bytes of the serial line
    Agreed,      // the server takes the option
    Declined,    // the server does not
    Answer,      // the last request of a setting answered: `asked`, `got`
    ModemState,  // NOTIFY-MODEMSTATE: `value`
    LineState,   // NOTIFY-LINESTATE: `value`
    Suspend,     // FLOWCONTROL-SUSPEND: hold output
    Resume,      // FLOWCONTROL-RESUME
  };
  Kind kind;
  Bytes bytes;
  ComSetting setting = ComSetting::Baud;
  unsigned asked = 0, got = 0, value = 0;
};

class ComPortClient {
 public:
  // What a subnegotiation keeps; the bytes past it are dropped.
  static constexpr size_t kMaxSubnegotiation = rfc2217::kSubnegotiationMax;
  // Requests of one setting awaiting an answer beyond which the oldest is
  // forgotten (a server that never answers, as some leave DTR and RTS).
  static constexpr size_t kMaxPending = 8;

  // What the client says first.
  void start(Bytes& out);
  // Bytes from the server: what they mean goes to `events`, what must be
  // answered to `out`.
  void receive(const uint8_t* bytes, size_t n, Bytes& out, std::vector<ComPortEvent>& events);
  // Serial data for the server, 0xFF doubled.
  static void encode(const uint8_t* bytes, size_t n, Bytes& out);
  // A setting for the server's line; held until the option is agreed.
  void ask(ComSetting setting, unsigned value, Bytes& out);

  bool agreed() const { return agreed_; }
  bool declined() const { return declined_; }

 private:
  void negotiated(uint8_t verb, Bytes& out, std::vector<ComPortEvent>& events);
  void agree(Bytes& out, std::vector<ComPortEvent>& events);
  void decline(std::vector<ComPortEvent>& events);
  void subnegotiation(const uint8_t* body, size_t n, std::vector<ComPortEvent>& events);
  void answer(ComSetting setting, unsigned got, std::vector<ComPortEvent>& events);
  void send(ComSetting setting, unsigned value, Bytes& out);

  // The COM port option, binary mode and no go-aheads, by either side.
  TelnetCodec telnet_{{rfc2217::kOptComPort, rfc2217::kOptBinary, rfc2217::kOptSga},
                      {rfc2217::kOptComPort, rfc2217::kOptBinary, rfc2217::kOptSga}};
  bool agreed_ = false, declined_ = false;
  std::vector<std::pair<ComSetting, unsigned>> held_;
  std::array<std::deque<unsigned>, static_cast<size_t>(ComSetting::kCount)> pending_;
};

}  // namespace pc
