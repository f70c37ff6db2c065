#pragma once
// A scripted far end for a COM port: records what the PC sends (with the
// time each byte left the UART) and sends queued bytes back at the line's
// character pace, starting at chosen times.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/line.h"
#include "platform/pc.h"

namespace testing_support {

class ScriptedLine : public pc::LineBackend, public pc::Device {
 public:
  struct Sent {
    uint8_t byte;
    pc::Time time;
    pc::LineFormat format;
  };

  explicit ScriptedLine(pc::LineFormat format = pc::LineFormat::Make(9600)) : format_(format) {}

  // Wires this far end to COM `com` of the current PC.
  void plugInto(pc::Machine& machine, int com) {
    machine_ = &machine;
    machine.attachLine(com, this);
    machine.attachDevice(this);
  }

  // Queues bytes that start arriving no earlier than `at` (machine time),
  // back to back after whatever is queued already.
  void sendAt(pc::Time at, std::string_view bytes) {
    for (unsigned char c : bytes) queue_.push_back({c, at});
  }
  void send(std::string_view bytes) { sendAt(machine_ ? machine_->now() : 0, bytes); }
  void sendBytes(pc::Time at, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) queue_.push_back({b, at});
  }

  // Called for every byte the PC sends (after it is recorded); may queue replies.
  std::function<void(uint8_t byte, pc::Time now)> onByte;

  const std::vector<Sent>& sent() const { return sent_; }
  std::vector<uint8_t> sentBytes() const {
    std::vector<uint8_t> out;
    for (const auto& s : sent_) out.push_back(s.byte);
    return out;
  }
  void clearSent() { sent_.clear(); }
  const std::vector<std::pair<bool, bool>>& modemChanges() const { return modem_; }
  size_t pending() const { return queue_.size(); }

  // LineBackend
  void transmit(uint8_t byte, const pc::LineFormat& format) override {
    const pc::Time t = machine_ ? machine_->now() : 0;
    sent_.push_back({byte, t, format});
    if (onByte) onByte(byte, t);
  }
  bool setModemLines(bool dtr, bool rts) override {
    modem_.push_back({dtr, rts});
    return true;
  }

  // Device
  pc::Time nextEventTime() const override {
    if (queue_.empty()) return pc::kNever;
    const pc::Time start = std::max(queue_.front().at, lineFree_);
    return start + format_.charTime();
  }
  void runEvent(pc::Time now) override {
    if (queue_.empty()) return;
    const uint8_t b = queue_.front().byte;
    queue_.pop_front();
    lineFree_ = now;
    if (uart_) uart_->receive(b, format_);
  }

 private:
  struct Queued {
    uint8_t byte;
    pc::Time at;
  };
  pc::LineFormat format_;
  pc::Machine* machine_ = nullptr;
  std::deque<Queued> queue_;
  pc::Time lineFree_ = 0;
  std::vector<Sent> sent_;
  std::vector<std::pair<bool, bool>> modem_;
};

}  // namespace testing_support
