#pragma once
// The emulated PC as a device outside it sees it: COM ports to put a line on
// and the clock whose events drive everything. The simulated machine plugs in
// here without knowing the PC's insides.
#include "platform/lines/line.h"
#include "platform/lines/line_host.h"
#include "platform/time/clock.h"

namespace pc {

// Its COM ports, clock, the descriptors it serves while it waits and what a
// lost line means are those of a LineHost.
class Backplane : public LineHost {};

}  // namespace pc
