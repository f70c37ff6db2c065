#pragma once
// The UART side of a line for tests of what sits at its far end (the
// simulated modules and drive, a host line): records every character with
// the time its stop bit arrived and the format it was sent in.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/lines/line.h"
#include "platform/time/clock.h"

namespace testing_support {

class RecordingUart : public pc::LineEndpoint {
 public:
  struct Got {
    uint8_t byte;
    pc::Time time;
    pc::LineFormat format;
  };
  explicit RecordingUart(const pc::Clock& clock) : clock_(clock) {}

  void receive(uint8_t byte, const pc::LineFormat& format) override { got.push_back({byte, clock_.now(), format}); }
  void setModemInputs(bool, bool, bool, bool) override {}

  std::string text() const {
    std::string s;
    for (const auto& g : got) s += static_cast<char>(g.byte);
    return s;
  }
  std::vector<Got> got;

 private:
  const pc::Clock& clock_;
};

}  // namespace testing_support
