#include "platform/clock.h"

#include <algorithm>

namespace pc {

Clock::Clock(Mode mode) : mode_(mode) {}

void Clock::attach(Device* device) {
  if (device && std::find(devices_.begin(), devices_.end(), device) == devices_.end())
    devices_.push_back(device);
}

void Clock::detach(Device* device) {
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

Time Clock::nextEventTime() const {
  Time next = kNever;
  for (const Device* d : devices_) next = std::min(next, d->nextEventTime());
  return next;
}

void Clock::advanceTo(Time target) {
  // Rescan after every event: a device, an interrupt handler or a nested call
  // may have changed any device's next-event time, attached or detached one.
  for (;;) {
    const Time limit = std::max(target, now_);  // overdue events run too
    Device* due = nullptr;
    Time when = kNever;
    for (Device* d : devices_) {
      const Time t = d->nextEventTime();
      if (t < when) {  // strict: the first attached wins a tie
        when = t;
        due = d;
      }
    }
    if (!due || when > limit) break;
    if (when > now_) now_ = when;
    due->runEvent(now_);
    if (afterEvent_) afterEvent_();
  }
  if (target > now_ && target != kNever) now_ = target;
}

Time Clock::runUntilIdle(Time limit) {
  for (;;) {
    const Time next = nextEventTime();
    if (next == kNever || next > limit) break;
    advanceTo(next);
  }
  return now_;
}

}  // namespace pc
