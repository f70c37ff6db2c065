#include "net/telnet.h"

#include <cstring>

namespace pc {

using namespace rfc2217;

TelnetCodec::TelnetCodec(std::initializer_list<uint8_t> us, std::initializer_list<uint8_t> him) {
  for (uint8_t option : us) takeUs_.set(option);
  for (uint8_t option : him) takeHim_.set(option);
}

void TelnetCodec::ask(Side side, uint8_t option, std::vector<uint8_t>& out) {
  (side == Side::Us ? takeUs_ : takeHim_).set(option);
  State& s = state(side, option);
  if (s != State::No) return;
  AppendCommand(side == Side::Us ? kWill : kDo, option, out);
  s = State::WantYes;
}

bool TelnetCodec::settle(Side side, uint8_t option) {
  State& s = state(side, option);
  if (s != State::WantYes) return false;
  s = State::Yes;
  return true;
}

void TelnetCodec::feed(const uint8_t* bytes, size_t n, Handler& handler, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < n) {
    if (parse_ == Parse::Data) {
      // Data comes in runs up to the next IAC.
      const auto* iac = static_cast<const uint8_t*>(std::memchr(bytes + i, kIac, n - i));
      const size_t end = iac ? static_cast<size_t>(iac - bytes) : n;
      if (end > i) handler.data(bytes + i, end - i);
      if (!iac) return;
      parse_ = Parse::Iac;
      i = end + 1;
      continue;
    }
    const uint8_t b = bytes[i++];
    switch (parse_) {
      case Parse::Data: break;
      case Parse::Iac:
        parse_ = Parse::Data;
        if (b == kIac) {
          handler.data(&b, 1);
        } else if (b >= kWill) {  // WILL, WONT, DO, DONT
          verb_ = b;
          parse_ = Parse::Option;
        } else if (b == kSb) {
          subLength_ = 0;
          parse_ = Parse::Sub;
        } else {
          handler.command(b);
        }
        break;
      case Parse::Option: {
        parse_ = Parse::Data;
        const Change change = negotiate(verb_, b, out);
        handler.negotiated(verb_, b, change);
        break;
      }
      case Parse::Sub:
        if (b == kIac)
          parse_ = Parse::SubIac;
        else
          keep(b);
        break;
      case Parse::SubIac:
        if (b == kIac) {
          parse_ = Parse::Sub;
          keep(b);
          break;
        }
        endSubnegotiation(handler);
        // IAC and anything but SE ends the subnegotiation all the same (an
        // end that lost its SE must not swallow what follows) and is a
        // command of its own: this byte again, after an IAC.
        if (b != kSe) {
          parse_ = Parse::Iac;
          --i;
        }
        break;
    }
  }
}

void TelnetCodec::endSubnegotiation(Handler& handler) {
  parse_ = Parse::Data;
  handler.subnegotiation(sub_.data(), subLength_);
}

// RFC 1143: a request for what is already so is not answered, a refusal of
// what was asked is not answered, and every other request is, so that two
// ends never answer each other's answers.
TelnetCodec::Change TelnetCodec::negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
  const Side side = verb == kWill || verb == kWont ? Side::Him : Side::Us;
  const uint8_t yes = side == Side::Us ? kWill : kDo;
  const uint8_t no = side == Side::Us ? kWont : kDont;
  State& s = state(side, option);
  if (verb == kWill || verb == kDo) {
    if (s == State::Yes) return Change::None;
    if (s == State::No) {
      if (!(side == Side::Us ? takeUs_ : takeHim_)[option]) {
        AppendCommand(no, option, out);
        return Change::None;
      }
      AppendCommand(yes, option, out);
    }
    s = State::Yes;
    return Change::On;
  }
  if (s == State::No) return Change::None;
  if (s == State::Yes) AppendCommand(no, option, out);
  s = State::No;
  return Change::Off;
}

}  // namespace pc
