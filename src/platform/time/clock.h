#pragma once
// The one clock that drives every device of the emulated PC and the machine behind it.
//
// Each device owns its next-event time; the clock runs the earliest due event,
// ties broken by the order in which the devices were attached, so runs are
// deterministic. Fast mode jumps from event to event; paced mode lets machine
// time follow the monotonic wall clock (the PC layer does the sleeping).
#include <algorithm>
#include <functional>
#include <vector>

#include "platform/time/time.h"

namespace pc {

class Clock;

class Device {
 public:
  virtual ~Device() = default;
  // Earliest time at which this device wants runEvent(), or kNever.
  virtual Time nextEventTime() const = 0;
  // Called when machine time has reached nextEventTime(); now >= that time.
  virtual void runEvent(Time now) = 0;

 protected:
  // A device that calls nextEventMoved() whenever its next-event time may
  // have changed other than in a runEvent() (any device's) lets the clock
  // keep its earliest event known instead of asking it on every advance.
  void reportsNextEventMoves() { reportsMoves_ = true; }
  void nextEventMoved();

 private:
  friend class Clock;
  bool reportsMoves_ = false;
  Clock* attachedTo_ = nullptr;
};

class Clock {
 public:
  enum class Mode { Fast, Paced };

  explicit Clock(Mode mode = Mode::Fast);

  Mode mode() const { return mode_; }
  Time now() const { return now_; }

  // Devices are served in attach order when their events fall due at the same time.
  void attach(Device* device);
  void detach(Device* device);

  // Earliest next-event time over all devices, or kNever.
  Time nextEventTime() const;

  // Runs every event due at or before `target` in time order, calling
  // `afterEvent` (interrupt delivery) after each, then sets now to `target`
  // (never backwards). Re-entrant: a nested call from an interrupt handler
  // simply runs what is due by then.
  void advanceTo(Time target) {
    // Most advances (a 1 ms poll, a 1 us port access) find nothing due.
    if (!stale_ && asked_.empty() && cached_.when > std::max(target, now_)) {
      if (target > now_ && target != kNever) now_ = target;
      return;
    }
    runDue(target);
  }

  // Fast mode: runs events until no device has any left (or `limit` is
  // reached). Returns the time reached.
  Time runUntilIdle(Time limit = kNever);

  // Hook run after every event (the PC delivers interrupts there).
  void setAfterEvent(std::function<void()> hook) { afterEvent_ = std::move(hook); }

 private:
  friend class Device;
  struct Next {
    Time when;
    Device* device;
    size_t order;  // attach order, which breaks ties
  };
  // The earliest event: the reporting devices' from the cache, the others asked now.
  Next earliest() const;
  void runDue(Time target);

  Mode mode_;
  Time now_ = 0;
  std::vector<Device*> devices_;
  std::vector<size_t> asked_;  // devices_ indices of those that do not report
  mutable Next cached_{kNever, nullptr, 0};
  mutable bool stale_ = true;  // cached_ must be worked out again
  std::function<void()> afterEvent_;
};

}  // namespace pc
