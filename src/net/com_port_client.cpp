#include "net/com_port_client.h"

namespace pc {

namespace {

using namespace rfc2217;
constexpr uint8_t kIacByte = kIac, kBinary = kOptBinary, kSga = kOptSga, kComPort = kOptComPort;
constexpr uint8_t kModemMask = 0xFF;  // every input and every change
constexpr uint8_t kLineMask = kLineBreak | kLineFramingError | kLineParityError | kLineOverrun;

size_t Index(ComSetting s) { return static_cast<size_t>(s); }

void Command(uint8_t verb, uint8_t option, Bytes& out) { AppendCommand(verb, option, out); }

// The request's code for a setting.
uint8_t Code(ComSetting s) {
  switch (s) {
    case ComSetting::Baud: return kSetBaudRate;
    case ComSetting::DataSize: return kSetDataSize;
    case ComSetting::Parity: return kSetParity;
    case ComSetting::StopSize: return kSetStopSize;
    case ComSetting::Dtr:
    case ComSetting::Rts: return kSetControl;
    case ComSetting::LineMask: return kSetLineStateMask;
    case ComSetting::ModemMask: return kSetModemStateMask;
    case ComSetting::kCount: break;
  }
  return 0;
}

}  // namespace

void ComPortClient::start(Bytes& out) {
  Command(kWill, kComPort, out);
  Command(kWill, kBinary, out);
  Command(kDo, kBinary, out);
  Command(kWill, kSga, out);
  Command(kDo, kSga, out);
  usAsked_[kComPort] = usAsked_[kBinary] = usAsked_[kSga] = true;
  himAsked_[kBinary] = himAsked_[kSga] = true;
}

void ComPortClient::encode(const uint8_t* bytes, size_t n, Bytes& out) { AppendData(bytes, n, out); }

void ComPortClient::receive(const uint8_t* bytes, size_t n, Bytes& out, std::vector<ComPortEvent>& events) {
  auto data = [&](uint8_t b) {
    if (events.empty() || events.back().kind != ComPortEvent::Data) events.push_back({ComPortEvent::Data, {}});
    events.back().bytes.push_back(b);
  };
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case kData:
        if (b == kIacByte)
          state_ = kIac;
        else
          data(b);
        break;
      case kIac:
        state_ = kData;
        if (b == kIacByte) {
          data(b);
        } else if (b >= kWill) {
          verb_ = b;
          state_ = kOption;
        } else if (b == kSb) {
          sub_.clear();
          subTooLong_ = false;
          state_ = kSub;
        }  // anything else (NOP, GA, ...) means nothing here
        break;
      case kOption:
        state_ = kData;
        command(verb_, b, out, events);
        break;
      case kSub:
        if (b == kIacByte) {
          state_ = kSubIac;
        } else if (sub_.size() < kMaxSubnegotiation) {
          sub_.push_back(b);
        } else {
          subTooLong_ = true;
        }
        break;
      case kSubIac:
        if (b == kSe) {
          state_ = kData;
          if (!subTooLong_) subnegotiation(events);
        } else {
          state_ = kSub;
          if (b == kIacByte && sub_.size() < kMaxSubnegotiation) sub_.push_back(b);
        }
        break;
    }
  }
}

void ComPortClient::command(uint8_t verb, uint8_t option, Bytes& out, std::vector<ComPortEvent>& events) {
  const bool ours = option == kComPort || option == kBinary || option == kSga;
  auto agree = [&] {
    if (agreed_ || declined_) return;
    agreed_ = true;
    events.push_back({ComPortEvent::Agreed, {}});
    send(ComSetting::ModemMask, kModemMask, out);
    send(ComSetting::LineMask, kLineMask, out);
    for (const auto& [setting, value] : held_) send(setting, value, out);
    held_.clear();
  };
  auto decline = [&] {
    if (declined_) return;
    declined_ = true;
    agreed_ = false;
    held_.clear();
    events.push_back({ComPortEvent::Declined, {}});
  };
  switch (verb) {
    case kDo:  // the server wants us to use `option`
      if (!ours) {
        if (!refusedUs_[option]) Command(kWont, option, out);
        refusedUs_[option] = true;
        return;
      }
      if (!usEnabled_[option] && !usAsked_[option]) Command(kWill, option, out);
      usEnabled_[option] = true;
      usAsked_[option] = false;
      if (option == kComPort) agree();
      return;
    case kDont:
      if (usEnabled_[option]) Command(kWont, option, out);
      usEnabled_[option] = usAsked_[option] = false;
      if (option == kComPort) decline();
      return;
    case kWill:  // the server offers to use `option`
      if (!ours) {
        if (!refusedHim_[option]) Command(kDont, option, out);
        refusedHim_[option] = true;
        return;
      }
      if (!himEnabled_[option] && !himAsked_[option]) Command(kDo, option, out);
      himEnabled_[option] = true;
      himAsked_[option] = false;
      if (option == kComPort) agree();
      return;
    case kWont:
      if (himEnabled_[option]) Command(kDont, option, out);
      himEnabled_[option] = himAsked_[option] = false;
      if (option == kComPort && !agreed_) decline();
      return;
  }
}

void ComPortClient::subnegotiation(std::vector<ComPortEvent>& events) {
  if (sub_.size() < 2 || sub_[0] != kComPort || sub_[1] < 100) return;
  const uint8_t code = sub_[1] - 100;
  const size_t len = sub_.size() - 2;
  const uint8_t* v = sub_.data() + 2;
  if (code == 1) {
    if (len >= 4) answer(ComSetting::Baud, (unsigned{v[0]} << 24) | (v[1] << 16) | (v[2] << 8) | v[3], events);
    return;
  }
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
  if (pending.size() >= kMaxPending) pending.pop_front();
  pending.push_back(value);
  Bytes payload;
  if (setting == ComSetting::Baud) {
    payload = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
               static_cast<uint8_t>(value)};
  } else {
    payload = {static_cast<uint8_t>(value)};
  }
  out.insert(out.end(), {kIacByte, kSb, kComPort, Code(setting)});
  encode(payload.data(), payload.size(), out);
  out.insert(out.end(), {kIacByte, kSe});
}

}  // namespace pc
