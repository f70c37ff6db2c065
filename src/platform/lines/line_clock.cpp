#include "platform/lines/line_clock.h"

#include <algorithm>

#include "platform/posix.h"
#include "platform/time/host_waiter.h"

namespace pc {

// In paced mode machine time follows the wall clock, but the PC brings its
// clock up to date only when it looks at it: inside a poll callback it still
// shows the time the wait began. On a PC its own look at the wall clock says
// what the time is (machine time may lead it by a few ms). Without one
// (tests), machine time never runs ahead of the wall clock, so the smallest wall-minus-machine difference seen so far
// (sampled whenever the UART or the PC calls in) is the offset between the two. Bytes that arrived during a long wait
// are stamped with the real time of arrival instead of all falling due at once.
Time LineClock::now() {
  if (!clock_) return 0;
  const Time machine = clock_->now();
  if (clock_->mode() != Clock::Mode::Paced) return machine;
  if (waiter_) return std::max(machine, waiter_->wallNow());
  const int64_t mono = MonotonicNs();
  wallBase_ = std::min(wallBase_, mono - machine);
  return std::max(machine, mono - wallBase_);
}

}  // namespace pc
