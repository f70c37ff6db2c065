#pragma once
// A scripted far end for a UART: records what the UART sends (with the time
// each byte left it), the formats it was told of and its DTR/RTS changes, and
// sends queued bytes back in one of two timings:
//  - Paced: as on a wire, one character time apart, each call's bytes starting
//    no earlier than the time it gives and not before the line is free.
//  - Exact: each byte's stop bit arrives at the time the test gives, however
//    that overlaps what came before (overruns, bytes in a format the UART does
//    not use, gaps of any length).
// It either plugs into a COM port of a PC or is attached to a bare clock.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/lines/line.h"
#include "platform/pc/pc.h"
#include "platform/time/clock.h"

namespace testing_support {

class ScriptedLine : public pc::LineBackend, public pc::Device {
 public:
  enum class Timing { Paced, Exact };

  struct Sent {
    uint8_t byte;
    pc::Time time;
    pc::LineFormat format;
  };

  // Not yet attached: plugInto() wires it to a PC.
  explicit ScriptedLine(pc::LineFormat format = pc::LineFormat::Make(9600), Timing timing = Timing::Paced)
      : format_(format), timing_(timing) {}
  // Attached to `clock` for as long as it lives; the UART attaches itself.
  explicit ScriptedLine(pc::Clock& clock, Timing timing = Timing::Exact,
                        pc::LineFormat format = pc::LineFormat::Make(9600))
      : format_(format), timing_(timing), clock_(&clock), ownsAttachment_(true) {
    clock.attach(this);
  }
  ~ScriptedLine() override {
    if (ownsAttachment_) clock_->detach(this);
  }
  ScriptedLine(const ScriptedLine&) = delete;
  ScriptedLine& operator=(const ScriptedLine&) = delete;

  // Wires this far end to COM `com` of `machine`; the PC must go first
  // (Boot or ResetAll) when this far end goes.
  void plugInto(pc::Computer& machine, int com) {
    clock_ = &machine.clock();
    machine.attachLine(com, this);
    machine.attachDevice(this);
  }

  // What the line says its round trip is (a network line's measure).
  uint32_t roundTrip = 0;
  uint32_t roundTripMs() const override { return roundTrip; }
  // And how long its transport would take to send a lost segment again.
  uint32_t retransmit = 0;
  uint32_t retransmitMs() const override { return retransmit; }

  // Queues `bytes` at `at` (machine time) in `format` (the line's own by default).
  void sendAt(pc::Time at, std::string_view bytes) { sendAt(at, bytes, format_); }
  void sendAt(pc::Time at, std::string_view bytes, const pc::LineFormat& format) {
    const pc::Time charTime = format.charTime();
    for (size_t k = 0; k < bytes.size(); ++k) {
      const pc::Time t = timing_ == Timing::Exact ? at + static_cast<pc::Time>(k) * charTime : at;
      queue(Queued{static_cast<uint8_t>(bytes[k]), t, format});
    }
  }
  void sendBytes(pc::Time at, const std::vector<uint8_t>& bytes) {
    sendAt(at, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void send(std::string_view bytes) { sendAt(now(), bytes); }

  // Called for every byte the UART sends (after it is recorded); may queue replies.
  std::function<void(uint8_t byte, pc::Time now)> onByte;

  const std::vector<Sent>& sent() const { return sent_; }
  std::vector<uint8_t> sentBytes() const {
    std::vector<uint8_t> out;
    for (const auto& s : sent_) out.push_back(s.byte);
    return out;
  }
  void clearSent() { sent_.clear(); }
  const std::vector<pc::LineFormat>& formats() const { return formats_; }            // formatChanged calls
  const std::vector<std::pair<bool, bool>>& modemChanges() const { return modem_; }  // (dtr, rts)
  size_t pending() const { return queue_.size(); }
  pc::LineEndpoint* endpoint() const { return uart_; }

  // LineBackend
  void transmit(uint8_t byte, const pc::LineFormat& format) override {
    const pc::Time t = now();
    sent_.push_back({byte, t, format});
    if (onByte) onByte(byte, t);
  }
  void formatChanged(const pc::LineFormat& format) override { formats_.push_back(format); }
  bool setModemLines(bool dtr, bool rts) override {
    modem_.push_back({dtr, rts});
    return true;
  }

  // Device
  pc::Time nextEventTime() const override {
    if (queue_.empty()) return pc::kNever;
    const Queued& q = queue_.front();
    if (timing_ == Timing::Exact) return q.at;
    return std::max(q.at, lineFree_) + q.format.charTime();
  }
  void runEvent(pc::Time at) override {
    if (queue_.empty()) return;
    const Queued q = queue_.front();
    queue_.pop_front();
    lineFree_ = at;
    if (uart_) uart_->receive(q.byte, q.format);
  }

 private:
  struct Queued {
    uint8_t byte;
    pc::Time at;
    pc::LineFormat format;
  };
  pc::Time now() const { return clock_ ? clock_->now() : 0; }
  void queue(const Queued& q) {
    if (timing_ == Timing::Paced) {
      queue_.push_back(q);
      return;
    }
    // In time order; bytes given the same time keep the order they were given in.
    auto it =
        std::upper_bound(queue_.begin(), queue_.end(), q.at, [](pc::Time t, const Queued& e) { return t < e.at; });
    queue_.insert(it, q);
  }

  pc::LineFormat format_;
  Timing timing_;
  pc::Clock* clock_ = nullptr;
  bool ownsAttachment_ = false;
  std::deque<Queued> queue_;
  pc::Time lineFree_ = 0;
  std::vector<Sent> sent_;
  std::vector<pc::LineFormat> formats_;
  std::vector<std::pair<bool, bool>> modem_;
};

}  // namespace testing_support
