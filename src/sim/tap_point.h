#pragma once
// Where a line of the machine tells a tap (a session recorder) what crosses
// it, as the program's side of the line sees it: its bytes sent, the
// machine's received, the format it set, its modem lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/lines/line.h"
#include "platform/time/clock.h"

namespace sim {

class TapPoint {
 public:
  void set(pc::LineTap* tap, const pc::Clock& clock) {
    tap_ = tap;
    clock_ = &clock;
  }
  void sent(uint8_t byte) const {
    if (tap_) tap_->sent(byte, clock_->now());
  }
  void received(uint8_t byte) const {
    if (tap_) tap_->received(byte, clock_->now());
  }
  void misread(bool sent, uint8_t byte, std::string_view why) const {
    if (tap_) tap_->misread(sent, byte, clock_->now(), why);
  }
  void format(const pc::LineFormat& format) const {
    if (tap_) tap_->formatChanged(format, clock_->now());
  }
  void modemLines(bool dtr, bool rts) const {
    if (tap_) tap_->modemLines(dtr, rts, clock_->now());
  }
  void gone(const std::string& why) const {
    if (tap_) tap_->gone(why, clock_->now());
  }

 private:
  pc::LineTap* tap_ = nullptr;
  const pc::Clock* clock_ = nullptr;
};

}  // namespace sim
