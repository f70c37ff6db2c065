#pragma once
// A far end for one UART that delivers bytes at exactly the times a test
// gives (the time a byte's stop bit arrives) and records what the UART does
// to the line.
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/clock.h"
#include "platform/line.h"

namespace platform_test {

class LineScript : public pc::LineBackend, public pc::Device {
 public:
  struct Sent {
    uint8_t byte;
    pc::Time time;
    pc::LineFormat format;
  };

  explicit LineScript(pc::Clock& clock) : clock_(clock) { clock_.attach(this); }
  ~LineScript() override { clock_.detach(this); }

  // `byte` arrives at `at`, in `format`. Arrivals must be queued in time order.
  void arriveAt(pc::Time at, uint8_t byte, pc::LineFormat format = pc::LineFormat::Make(9600)) {
    script_.push_back({at, byte, format});
  }

  std::vector<Sent> sent;
  std::vector<pc::LineFormat> formats;             // formatChanged calls
  std::vector<std::pair<bool, bool>> modemLines;   // setModemLines calls (dtr, rts)
  pc::LineEndpoint* endpoint() const { return uart_; }

  void transmit(uint8_t byte, const pc::LineFormat& format) override {
    sent.push_back({byte, clock_.now(), format});
  }
  void formatChanged(const pc::LineFormat& format) override { formats.push_back(format); }
  bool setModemLines(bool dtr, bool rts) override {
    modemLines.push_back({dtr, rts});
    return true;
  }

  pc::Time nextEventTime() const override { return script_.empty() ? pc::kNever : script_.front().at; }
  void runEvent(pc::Time) override {
    const Arrival a = script_.front();
    script_.pop_front();
    if (uart_) uart_->receive(a.byte, a.format);
  }

 private:
  struct Arrival {
    pc::Time at;
    uint8_t byte;
    pc::LineFormat format;
  };
  pc::Clock& clock_;
  std::deque<Arrival> script_;
};

}  // namespace platform_test
