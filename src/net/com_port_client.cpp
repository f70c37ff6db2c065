/*
 * Passes the server's bytes through the codec, turning what it reports into events for the caller
 * and requests appended to `out`. The flags `agreed_` and `declined_` decide what becomes of a
 * setting: held while both are false, sent at once after agreement, dropped after a refusal. Each
 * value sent also joins a queue for its setting, and answers take values off the front, so
 * matching relies on answers coming back in the order of the requests.
 */
#include "net/com_port_client.h"

namespace pc {

namespace {

using namespace rfc2217;
constexpr uint8_t kBinary = kOptBinary, kSga = kOptSga, kComPort = kOptComPort;
using Side = TelnetCodec::Side;
constexpr uint8_t kModemMask = 0xFF;  // every input and every change
constexpr uint8_t kLineMask = kLineBreak | kLineFramingError | kLineParityError | kLineOverrun;

size_t Index(ComSetting s) { return static_cast<size_t>(s); }

// The request's code for a setting.
uint8_t Code(ComSetting s) {
  switch (s) {
    case ComSetting::Baud: return kSetBaudRate;
    case ComSetting::DataSize: return kSetDataSize;
    case ComSetting::Parity: return kSetParity;
    case ComSetting::StopSize: return kSetStopSize;
    // Both share one request code, so only the value tells them apart when the answer comes back.
    case ComSetting::Dtr:
    case ComSetting::Rts: return kSetControl;
    case ComSetting::LineMask: return kSetLineStateMask;
    case ComSetting::ModemMask: return kSetModemStateMask;
    // Not a setting: it sizes `pending_`, so as an index it would be one past the last queue.
    case ComSetting::kCount: break;
  }
  return 0;
}

}  // namespace

void ComPortClient::start(Bytes& out) {
  telnet_.ask(Side::Us, kComPort, out);
  // Telnet agrees each direction separately, so both sides are asked for these two; the COM port
  // option is offered for our side only.
  for (uint8_t opt : {kBinary, kSga}) {
    telnet_.ask(Side::Us, opt, out);
    telnet_.ask(Side::Him, opt, out);
  }
}

void ComPortClient::encode(const uint8_t* bytes, size_t n, Bytes& out) { AppendData(bytes, n, out); }

void ComPortClient::receive(const uint8_t* bytes, size_t n, Bytes& out, std::vector<ComPortEvent>& events) {
  struct Parsed : TelnetCodec::Handler {
    ComPortClient& client;
    Bytes& out;
    std::vector<ComPortEvent>& events;
    Parsed(ComPortClient& c, Bytes& o, std::vector<ComPortEvent>& e) : client(c), out(o), events(e) {}
    void data(const uint8_t* b, size_t len) override {
      // Data joins the last event if that is data too, even one left by an earlier call with the
      // same vector, so how the stream was cut doesn't show. Any other event in between starts a
      // new one, which keeps the order.
      if (events.empty() || events.back().kind != ComPortEvent::Data) events.push_back({ComPortEvent::Data, {}});
      events.back().bytes.insert(events.back().bytes.end(), b, b + len);
    }
    // Commands without an option (NOP, GA, ...) mean nothing here.
    void negotiated(uint8_t verb, uint8_t option, TelnetCodec::Change) override {
      if (option == kComPort) client.negotiated(verb, out, events);
    }
    void subnegotiation(const uint8_t* body, size_t len) override { client.subnegotiation(body, len, events); }
  } parsed(*this, out, events);
  telnet_.feed(bytes, n, parsed, out);
}

// The server takes the option when it asks us for it or offers its own
// side; a refusal after that (WONT) leaves what was agreed.
void ComPortClient::negotiated(uint8_t verb, Bytes& out, std::vector<ComPortEvent>& events) {
  switch (verb) {
    case kDo:
    case kWill: return agree(out, events);
    case kDont: return decline(events);
    case kWont:
      if (!agreed_) decline(events);
      return;
  }
}

void ComPortClient::agree(Bytes& out, std::vector<ComPortEvent>& events) {
  // A server may send both DO and WILL: the second must not send the masks again. A refusal is
  // final, so a later DO changes nothing here.
  if (agreed_ || declined_) return;
  agreed_ = true;
  events.push_back({ComPortEvent::Agreed, {}});
  send(ComSetting::ModemMask, kModemMask, out);
  send(ComSetting::LineMask, kLineMask, out);
  // In the order first asked: Baud 9600, Parity 1, then Baud 19200 goes out as Baud 19200, Parity
  // 1.
  for (const auto& [setting, value] : held_) send(setting, value, out);
  held_.clear();
}

void ComPortClient::decline(std::vector<ComPortEvent>& events) {
  if (declined_) return;
  declined_ = true;
  agreed_ = false;
  held_.clear();
  events.push_back({ComPortEvent::Declined, {}});
}

void ComPortClient::subnegotiation(const uint8_t* body, size_t n, std::vector<ComPortEvent>& events) {
  // The body is option, code, then value. Codes under 100 are not answers, and letting them
  // through would wrap the subtraction below.
  if (n < 2 || body[0] != kComPort || body[1] < 100) return;
  const uint8_t code = body[1] - 100;
  const size_t len = n - 2;
  const uint8_t* v = body + 2;
  if (code == 1) {
    // Most significant byte first: 00 00 25 80 is 9600. A shorter value is passed over and its
    // request stays pending.
    if (len >= 4) answer(ComSetting::Baud, (unsigned{v[0]} << 24) | (v[1] << 16) | (v[2] << 8) | v[3], events);
    return;
  }
  // These two carry no value, so they are handled before the length check.
  if (code == 8 || code == 9) {
    events.push_back({code == 8 ? ComPortEvent::Suspend : ComPortEvent::Resume, {}});
    return;
  }
  if (len < 1) return;
  switch (code) {
    case 2: return answer(ComSetting::DataSize, v[0], events);
    case 3: return answer(ComSetting::Parity, v[0], events);
    case 4: return answer(ComSetting::StopSize, v[0], events);
    case 5:
      if (v[0] >= 7 && v[0] <= 9) return answer(ComSetting::Dtr, v[0], events);
      if (v[0] >= 10 && v[0] <= 12) return answer(ComSetting::Rts, v[0], events);
      return;  // flow control or break: never asked
    case 6: {
      ComPortEvent e{ComPortEvent::LineState, {}};
      e.value = v[0];
      events.push_back(std::move(e));
      return;
    }
    case 7: {
      ComPortEvent e{ComPortEvent::ModemState, {}};
      e.value = v[0];
      events.push_back(std::move(e));
      return;
    }
    case 10: return answer(ComSetting::LineMask, v[0], events);
    case 11: return answer(ComSetting::ModemMask, v[0], events);
    default: return;  // a signature, a purge never asked, or a code unknown here
  }
}

void ComPortClient::answer(ComSetting setting, unsigned got, std::vector<ComPortEvent>& events) {
  auto& pending = pending_[Index(setting)];
  if (pending.empty()) return;  // not asked: passed over
  const unsigned asked = pending.front();
  // Baud 9600 and 19200 both sent: the first answer only removes 9600, the second reports `asked`
  // as 19200.
  pending.pop_front();
  // With several requests of one kind on their way, a server may answer
  // them all with where it ended up: only the answer to the last one tells.
  if (!pending.empty()) return;
  ComPortEvent e{ComPortEvent::Answer, {}};
  e.setting = setting;
  e.asked = asked;
  e.got = got;
  events.push_back(std::move(e));
}

void ComPortClient::ask(ComSetting setting, unsigned value, Bytes& out) {
  if (declined_) return;
  if (!agreed_) {
    // Only the last value of each setting waits.
    for (auto& held : held_)
      if (held.first == setting) {
        held.second = value;
        return;
      }
    held_.emplace_back(setting, value);
    return;
  }
  send(setting, value, out);
}

void ComPortClient::send(ComSetting setting, unsigned value, Bytes& out) {
  auto& pending = pending_[Index(setting)];
  // Keeps the queue at eight at most when answers never come; the newest request is the one kept.
  if (pending.size() >= kMaxPending) pending.pop_front();
  pending.push_back(value);
  Bytes payload;
  if (setting == ComSetting::Baud) {
    // Four bytes, most significant first: 115200 becomes 00 01 C2 00. Other settings send only the
    // low eight bits of the value.
    payload = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
               static_cast<uint8_t>(value)};
  } else {
    payload = {static_cast<uint8_t>(value)};
  }
  AppendSubnegotiation(kComPort, Code(setting), payload.data(), payload.size(), out);
}

}  // namespace pc
