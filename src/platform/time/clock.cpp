#include "platform/time/clock.h"

#include <algorithm>

namespace pc {

Clock::Clock(Mode mode) : mode_(mode) {}

void Device::nextEventMoved() {
  if (attachedTo_) attachedTo_->stale_ = true;
}

void Clock::attach(Device* device) {
  if (!device || std::find(devices_.begin(), devices_.end(), device) != devices_.end()) return;
  device->attachedTo_ = this;
  devices_.push_back(device);
  if (!device->reportsMoves_) asked_.push_back(devices_.size() - 1);
  stale_ = true;
}

void Clock::detach(Device* device) {
  const auto it = std::find(devices_.begin(), devices_.end(), device);
  if (it == devices_.end()) return;
  device->attachedTo_ = nullptr;
  // Only the leaving device is looked at: at the end of the program the
  // others may be gone already.
  const size_t gone = static_cast<size_t>(it - devices_.begin());
  devices_.erase(it);
  asked_.erase(std::remove(asked_.begin(), asked_.end(), gone), asked_.end());
  for (size_t& i : asked_)
    if (i > gone) --i;
  stale_ = true;
}

Clock::Next Clock::earliest() const {
  if (stale_) {
    cached_ = {kNever, nullptr, 0};
    for (size_t i = 0; i < devices_.size(); ++i) {
      if (!devices_[i]->reportsMoves_) continue;
      const Time t = devices_[i]->nextEventTime();
      if (t < cached_.when) cached_ = {t, devices_[i], i};  // strict: the first attached wins a tie
    }
    stale_ = false;
  }
  Next best = cached_;
  for (const size_t i : asked_) {
    const Time t = devices_[i]->nextEventTime();
    if (t < best.when || (t == best.when && best.device && i < best.order)) best = {t, devices_[i], i};
  }
  return best;
}

Time Clock::nextEventTime() const { return earliest().when; }

void Clock::runDue(Time target) {
  // Work the earliest event out again after every event: a device, an
  // interrupt handler or a nested call may have changed any device's
  // next-event time, attached or detached one.
  for (;;) {
    const Time limit = std::max(target, now_);  // overdue events run too
    const Next next = earliest();
    if (!next.device || next.when > limit) break;
    if (next.when > now_) now_ = next.when;
    stale_ = true;
    next.device->runEvent(now_);
    stale_ = true;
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
