/*
 * Runs a clock on the monotonic time elapsed since run() began and serves the watched sources
 * between sleeps. Each pass advances the clock, does housekeeping and drawing that are due, then
 * gathers the descriptors afresh, so a source may change what it waits for from one pass to the
 * next. Sources and callbacks are set up before run(), which works on one thread until a stop, a
 * lost source or a failed poll ends it.
 */
#include "sim/sim_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix.h"

namespace sim {

void SimLoop::setRedraw(std::function<void()> draw, pc::Time atMost, pc::Time every) {
  draw_ = std::move(draw);
  drawAtMost_ = atMost;
  drawEvery_ = every;
}

void SimLoop::setHousekeeping(std::function<bool()> task, pc::Time period) {
  housekeeping_ = std::move(task);
  housekeepingPeriod_ = period;
}

pc::Time SimLoop::wall() const { return static_cast<pc::Time>(pc::MonotonicNs() - start_); }

pc::Time SimLoop::timeout() const {
  const pc::Time next = clock_.nextEventTime();
  // An overdue event gives 0, not a negative time, because negative means no limit. The nearest
  // deadline wins: an event in 250 ms, a redraw in 100 and a source in 40 give 40.
  pc::Time t = next == pc::kNever ? -1 : std::max<pc::Time>(0, next - wall());
  if (draw_ && (t < 0 || t > drawEvery_)) t = drawEvery_;
  for (const Pollable* source : sources_)
    if (const int ms = source->msLeft(); ms >= 0 && (t < 0 || t > pc::Milliseconds(ms))) t = pc::Milliseconds(ms);
  if (housekeeping_ && nextHousekeeping_ != pc::kNever) {
    const pc::Time left = std::max<pc::Time>(0, nextHousekeeping_ - wall());
    if (t < 0 || t > left) t = left;
  }
  return t;
}

std::string SimLoop::run(const volatile std::sig_atomic_t& stop, const sigset_t& waitMask) {
  start_ = pc::MonotonicNs();
  pc::Time lastDraw = -drawEvery_;
  std::string failure;
  std::vector<pollfd> fds;
  // The extra slot marks the end: source i owns the entries from firsts[i] up to firsts[i + 1],
  // possibly none.
  std::vector<size_t> firsts(sources_.size() + 1);
  nextHousekeeping_ = housekeepingPeriod_;
  while (!stop && failure.empty()) {
    clock_.advanceTo(wall());
    if (housekeeping_ && wall() >= nextHousekeeping_)
      nextHousekeeping_ = housekeeping_() ? wall() + housekeepingPeriod_ : pc::kNever;
    if (draw_ && wall() - lastDraw >= drawAtMost_) {
      draw_();
      lastDraw = wall();
    }
    const pc::Time wait = timeout();
    const timespec ts = pc::ToTimespec(wait);
    fds.clear();
    for (size_t i = 0; i < sources_.size(); ++i) {
      firsts[i] = fds.size();
      sources_[i]->pollFds(fds);
    }
    firsts[sources_.size()] = fds.size();
    const int ready = ppoll(fds.data(), fds.size(), wait >= 0 ? &ts : nullptr, &waitMask);
    // Kept at once, since afterWait_ may overwrite errno.
    const int err = errno;
    if (afterWait_ && afterWait_()) break;
    if (ready < 0) {
      if (err != EINTR) failure = std::string("poll failed: ") + std::strerror(err);
      continue;
    }
    clock_.advanceTo(wall());  // what arrived, arrived now
    for (size_t i = 0; i < sources_.size(); ++i) {
      const pollfd* mine = fds.data() + firsts[i];
      const size_t n = firsts[i + 1] - firsts[i];
      // A source is served when one of its descriptors is ready or its time has come.
      if (std::none_of(mine, mine + n, [](const pollfd& p) { return p.revents != 0; }) && sources_[i]->msLeft() != 0)
        continue;
      // Resting housekeeping looks again once anything has happened.
      if (nextHousekeeping_ == pc::kNever) nextHousekeeping_ = wall();
      std::string lost = sources_[i]->serveFds(mine, n);
      // The remaining sources are still served in this pass; a later loss replaces this reason.
      if (!lost.empty()) failure = std::move(lost);
    }
  }
  clock_.advanceTo(wall());
  return failure;
}

}  // namespace sim
