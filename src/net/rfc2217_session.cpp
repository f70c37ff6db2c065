#include "net/rfc2217_session.h"

#include <algorithm>

namespace pc {

using namespace rfc2217;

Rfc2217Session::Rfc2217Session(const LineFormat& initial, std::vector<uint32_t> speeds, std::string signature)
    : speeds_(std::move(speeds)), signature_(std::move(signature)), format_(initial) {}

void Rfc2217Session::start(std::vector<uint8_t>& out) {
  // Binary both ways and no go-aheads, and the client's COM port option.
  for (uint8_t opt : {kOptBinary, kOptSga}) {
    telnet_.ask(TelnetCodec::Side::Us, opt, out);
    telnet_.ask(TelnetCodec::Side::Him, opt, out);
  }
  telnet_.ask(TelnetCodec::Side::Him, kOptComPort, out);
}

void Rfc2217Session::AppendData(const uint8_t* bytes, size_t n, std::vector<uint8_t>& out) {
  rfc2217::AppendData(bytes, n, out);
}

void Rfc2217Session::feed(const uint8_t* bytes, size_t n, Events& events, std::vector<uint8_t>& out) {
  struct Parsed : TelnetCodec::Handler {
    Rfc2217Session& session;
    Events& events;
    std::vector<uint8_t>& out;
    Parsed(Rfc2217Session& s, Events& e, std::vector<uint8_t>& o) : session(s), events(e), out(o) {}
    void data(const uint8_t* b, size_t len) override { session.plain_.insert(session.plain_.end(), b, b + len); }
    void command(uint8_t code) override {
      if (code != kBreak || session.break_) return;
      // A Telnet BREAK: the line held low for a moment. Anything else (NOP,
      // go-ahead, are-you-there, ...) has no meaning for a serial line.
      session.handOn(events);
      events.breakChanged(true);
      events.breakChanged(false);
    }
    void negotiated(uint8_t verb, uint8_t option, TelnetCodec::Change change) override {
      // No modem inputs to report: all low, once the option is on.
      if (verb == kWill && option == kOptComPort && change == TelnetCodec::Change::On)
        session.answer(kNotifyModemState, {0}, out);
    }
    void subnegotiation(const uint8_t* body, size_t len) override {
      session.handOn(events);
      session.subnegotiation(body, len, events, out);
    }
  } parsed(*this, events, out);
  telnet_.feed(bytes, n, parsed, out);
  handOn(events);
}

// Data is handed on before each command, so what the client sent before a
// DTR change reaches the line before it.
void Rfc2217Session::handOn(Events& events) {
  if (!plain_.empty()) events.data(plain_.data(), plain_.size());
  plain_.clear();
}

void Rfc2217Session::subnegotiation(const uint8_t* body, size_t n, Events& events, std::vector<uint8_t>& out) {
  if (n < 2 || body[0] != kOptComPort) return;
  // A client that uses the option the server asked for has agreed to it,
  // whether or not its WILL came: the Python serial library's reader may
  // take the server's DO as the answer to a WILL it then never sends.
  if (telnet_.settle(TelnetCodec::Side::Him, kOptComPort)) answer(kNotifyModemState, {0}, out);
  const std::vector<uint8_t> value(body + 2, body + n);
  comPort(body[1], value, events, out);
}

void Rfc2217Session::comPort(uint8_t code, const std::vector<uint8_t>& value, Events& events,
                             std::vector<uint8_t>& out) {
  const std::optional<uint8_t> v = value.empty() ? std::nullopt : std::optional<uint8_t>(value[0]);
  switch (code) {
    case kSignature:
      if (value.empty())
        answer(code, reinterpret_cast<const uint8_t*>(signature_.data()), signature_.size(), out);
      else
        events.signature({reinterpret_cast<const char*>(value.data()), value.size()});
      return;
    case kSetBaudRate:
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize: return lineSetting(code, value, events, out);
    case kSetControl:
      if (v) setControl(*v, events, out);
      return;
    case kNotifyLineState:  // a client's poll: no error stands
    case kNotifyModemState: answer(code, {0}, out); return;
    case kFlowControlSuspend:
    case kFlowControlResume:
      if (suspended_ != (code == kFlowControlSuspend)) {
        suspended_ = code == kFlowControlSuspend;
        events.flowSuspended(suspended_);
      }
      return;  // these two have no answer
    case kSetLineStateMask:
      if (!v) return;
      lineMask_ = *v;
      pendingErrors_ &= lineMask_;
      answer(code, {lineMask_}, out);
      return;
    case kSetModemStateMask:
      if (!v) return;
      modemMask_ = *v;
      answer(code, {modemMask_}, out);
      return;
    case kPurgeData:
      if (!v || *v < kPurgeReceived || *v > kPurgeBoth) return;
      events.purge(*v & kPurgeReceived, *v & kPurgeToSend);
      answer(code, {*v}, out);
      return;
    default: return;  // a server's code, or one RFC 2217 does not have
  }
}

void Rfc2217Session::lineSetting(uint8_t code, const std::vector<uint8_t>& value, Events& events,
                                 std::vector<uint8_t>& out) {
  const std::optional<uint8_t> v = value.empty() ? std::nullopt : std::optional<uint8_t>(value[0]);
  // What the line takes of the request; the answer is what it keeps.
  LineFormat next = format_;
  switch (code) {
    case kSetBaudRate: {
      if (value.size() >= 4) {
        const uint32_t baud = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
        if (baud != 0)
          if (const auto div = allowedDivisor(baud)) next.divisor = *div;
      }
      changeFormat(next, events);
      const uint32_t kept = format_.baud();
      answer(code,
             {static_cast<uint8_t>(kept >> 24), static_cast<uint8_t>(kept >> 16), static_cast<uint8_t>(kept >> 8),
              static_cast<uint8_t>(kept)},
             out);
      return;
    }
    case kSetDataSize:
      if (v && *v >= 5 && *v <= 8) next.dataBits = *v;
      changeFormat(next, events);
      return answer(code, {format_.dataBits}, out);
    case kSetParity:
      if (v)
        if (const auto parity = ParityFromCode(*v)) next.parity = *parity;
      changeFormat(next, events);
      return answer(code, {ParityCode(format_.parity)}, out);
    case kSetStopSize:
      // 1.5 stop bits (3) is a five-bit line's 2, which the client asks for as 2.
      if (v && (*v == 1 || *v == 2)) next.stopBits = *v;
      changeFormat(next, events);
      return answer(code, {format_.stopBits}, out);
    default: return;
  }
}

void Rfc2217Session::setControl(uint8_t value, Events& events, std::vector<uint8_t>& out) {
  auto set = [&](bool& what, bool to) {
    if (what == to) return false;
    what = to;
    return true;
  };
  switch (value) {
    case kControlOutboundQuery:
    case kControlOutboundNone:
    case kControlOutboundXonXoff:
    case kControlOutboundHardware:
    case kControlDcdFlow:
    case kControlDsrFlow: return answer(kSetControl, {kControlOutboundNone}, out);
    case kControlInboundQuery:
    case kControlInboundNone:
    case kControlInboundXonXoff:
    case kControlInboundHardware:
    case kControlDtrFlow: return answer(kSetControl, {kControlInboundNone}, out);
    case kControlBreakOn:
    case kControlBreakOff:
      if (set(break_, value == kControlBreakOn)) events.breakChanged(break_);
      [[fallthrough]];
    case kControlBreakQuery: return answer(kSetControl, {break_ ? kControlBreakOn : kControlBreakOff}, out);
    case kControlDtrOn:
    case kControlDtrOff:
      if (set(dtr_, value == kControlDtrOn)) events.controlChanged(dtr_, rts_);
      [[fallthrough]];
    case kControlDtrQuery: return answer(kSetControl, {dtr_ ? kControlDtrOn : kControlDtrOff}, out);
    case kControlRtsOn:
    case kControlRtsOff:
      if (set(rts_, value == kControlRtsOn)) events.controlChanged(dtr_, rts_);
      [[fallthrough]];
    case kControlRtsQuery: return answer(kSetControl, {rts_ ? kControlRtsOn : kControlRtsOff}, out);
    default: return;  // not a SET-CONTROL value
  }
}

void Rfc2217Session::lineErrors(uint8_t bits, int64_t nowMs, std::vector<uint8_t>& out) {
  pendingErrors_ |= bits & lineMask_;
  if (pendingErrors_ == 0 || !comPortAgreed()) return;
  if (lastNotifyMs_ && nowMs - *lastNotifyMs_ < kNotifyEveryMs) return;
  answer(kNotifyLineState, {pendingErrors_}, out);
  pendingErrors_ = 0;
  lastNotifyMs_ = nowMs;
}

void Rfc2217Session::answer(uint8_t code, std::initializer_list<uint8_t> value, std::vector<uint8_t>& out) const {
  answer(code, value.begin(), value.size(), out);
}

void Rfc2217Session::answer(uint8_t code, const uint8_t* value, size_t n, std::vector<uint8_t>& out) const {
  AppendSubnegotiation(kOptComPort, static_cast<uint8_t>(code + kServerOffset), value, n, out);
}

std::optional<uint16_t> Rfc2217Session::allowedDivisor(uint32_t baud) const {
  if (!speeds_.empty() && std::find(speeds_.begin(), speeds_.end(), baud) == speeds_.end()) return std::nullopt;
  // Only rates the UART's crystal gives closely enough (within 2 %).
  const uint64_t div = (uint64_t{115200} + baud / 2) / baud;
  if (div < 1 || div > 65535) return std::nullopt;
  const uint64_t actual = 115200 / div;
  if (actual * 50 < uint64_t{baud} * 49 || actual * 50 > uint64_t{baud} * 51) return std::nullopt;
  return static_cast<uint16_t>(div);
}

void Rfc2217Session::changeFormat(const LineFormat& next, Events& events) {
  if (next == format_) return;
  format_ = next;
  events.formatChanged(format_);
}

}  // namespace pc
