#pragma once
// The emulated PC as a device outside it sees it: COM ports to put a line on
// and the clock whose events drive everything. The simulated machine plugs in
// here without knowing the PC's insides.
#include "platform/time/clock.h"
#include "platform/lines/line.h"

namespace pc {

class Backplane {
 public:
  virtual ~Backplane() = default;
  virtual Clock& clock() = 0;
  // Connects a line backend to the UART of a COM port (1..4).
  virtual void attachLine(int com, LineBackend* backend) = 0;
  // A device that needs clock events.
  virtual void attachDevice(Device* device) = 0;
};

}  // namespace pc
