#pragma once
// sonaria-sim's main loop: machine time is the wall clock's. The loop sleeps
// in ppoll until a watched source has something, the next device event falls
// due, or the view wants drawing; signals get through only while it sleeps.
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>

#include "platform/time/clock.h"
#include "platform/time/time.h"
#include "sim/pollable.h"

namespace sim {

class SimLoop {
 public:
  explicit SimLoop(pc::Clock& clock) : clock_(clock) {}

  void watch(Pollable& source) { sources_.push_back(&source); }
  // `draw` runs before a wait when `atMost` has passed since it last ran, and
  // the loop wakes at least every `every` for it (lamps dim and discs play
  // without events).
  void setRedraw(std::function<void()> draw, pc::Time atMost, pc::Time every);
  // `task` runs about every `period` of wall time (looking after the lines)
  // for as long as it returns true; once it returns false it rests until a
  // watched source has been served, then runs at once.
  void setHousekeeping(std::function<bool()> task, pc::Time period);
  // Called after every wait; true ends the loop (a signal the caller handles).
  void setAfterWait(std::function<bool()> check) { afterWait_ = std::move(check); }

  // Runs until `stop` is set or a source is lost; `waitMask` is the signal
  // mask while sleeping. Returns why it ended early, or nothing. Machine time
  // is brought up to the wall clock's on the way out.
  std::string run(const volatile std::sig_atomic_t& stop, const sigset_t& waitMask);

 private:
  pc::Time wall() const;
  // How long to sleep: until the next event or redraw; -1 for no limit.
  pc::Time timeout() const;

  pc::Clock& clock_;
  std::vector<Pollable*> sources_;
  std::function<void()> draw_;
  pc::Time drawAtMost_ = 0;
  pc::Time drawEvery_ = 0;
  std::function<bool()> housekeeping_;
  pc::Time housekeepingPeriod_ = 0;
  pc::Time nextHousekeeping_ = pc::kNever;
  std::function<bool()> afterWait_;
  int64_t start_ = 0;
};

}  // namespace sim
