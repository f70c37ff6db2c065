#include "platform/host_waiter.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/exit_chain.h"
#include "platform/interrupts.h"
#include "platform/posix.h"

namespace pc {

namespace {

// Unchanged reads in a row after which a polling loop sleeps (paced) or jumps (fast).
constexpr uint32_t kSpinReads = 64;
// In paced mode with only simulated devices, machine time may run this far
// ahead of the wall clock, so that a loop of 1 ms delays wakes the CPU every
// few milliseconds instead of every one. Nobody outside can tell: the
// simulated machine lives on machine time, and the operator is far slower.
constexpr Time kPacedLead = Milliseconds(4);

}  // namespace

HostWaiter::HostWaiter(Clock& clock, Interrupts& interrupts) : clock_(clock), interrupts_(interrupts) {
  wallStart_ = MonotonicNs();
  lastWatchPoll_ = wallStart_;
}

void HostWaiter::tick() {
  // Inside a handler time moves by the access alone even in paced mode: a
  // catch-up to the wall clock there could bring in several bytes while
  // interrupts are held, and overrun a UART without FIFO.
  if (clock_.mode() == Clock::Mode::Fast || interrupts_.inHandler())
    clock_.advanceTo(clock_.now() + Microseconds(1));  // one ISA bus access
  else
    syncPaced();
}

void HostWaiter::syncPaced() {
  const int64_t wall = MonotonicNs();
  clock_.advanceTo(wall - wallStart_);
  // Host lines are served now and then even while the program never waits.
  if (!fdWatches_.empty() && wall - lastWatchPoll_ >= Milliseconds(1)) {
    lastWatchPoll_ = wall;
    pollOnce(0, true, -1, nullptr);
  }
}

void HostWaiter::noteRead(uint16_t port, uint8_t value) {
  bool same = false;
  PolledPort* slot = nullptr;
  for (auto& p : polled_) {
    if (p.port == port) slot = &p;
  }
  if (slot) {
    same = slot->value == value;
  } else {
    slot = &polled_[nextPolled_++ % 4];
    slot->port = port;
  }
  slot->value = value;
  if (!same) {
    idlePolls_ = 0;
    return;
  }
  // A loop that keeps reading the same status (LSR while a byte is on the
  // wire, say) sees nothing new before the next device event. In paced mode
  // it would burn a whole core for nothing: sleep until then, at most 1 ms,
  // so that host fds are still served promptly. In fast mode, jump there:
  // the loop would only have ticked its way to the same point.
  if (++idlePolls_ < kSpinReads) return;
  if (clock_.mode() == Clock::Mode::Fast) {
    const Time next = clock_.nextEventTime();
    if (next != kNever && next > clock_.now()) {
      clock_.advanceTo(next);
      interrupts_.deliver();
    }
    idlePolls_ = 0;
    return;
  }
  const Time wake = std::min(clock_.nextEventTime(), clock_.now() + Milliseconds(1));
  pacedWait(wake, -1, nullptr);
}

void HostWaiter::delay(uint32_t ms) {
  CheckSignals();
  if (clock_.mode() == Clock::Mode::Fast) {
    clock_.advanceTo(clock_.now() + Milliseconds(ms));
    interrupts_.deliver();
    return;
  }
  if (beforeSleep_) beforeSleep_();  // the operator sees what happened before the wait
  syncPaced();
  const Time until = clock_.now() + Milliseconds(ms);
  if (fdWatches_.empty()) {
    // No host line to keep in step with: sleep only while machine time would
    // be too far ahead, then run the rest of the delay's events at once.
    pacedWait(until - kPacedLead, -1, nullptr);
    clock_.advanceTo(until);
    interrupts_.deliver();
    return;
  }
  pacedWait(until, -1, nullptr);
}

bool HostWaiter::waitReadable(int fd, int timeoutMs) {
  CheckSignals();
  if (clock_.mode() == Clock::Mode::Fast) {
    // The operator is always slower than the machine: let it finish first.
    clock_.runUntilIdle();
    interrupts_.deliver();
    const int64_t deadline = timeoutMs < 0 ? kNever : MonotonicNs() + Milliseconds(timeoutMs);
    for (;;) {
      CheckSignals();
      const int64_t left = deadline == kNever ? -1 : std::max<int64_t>(0, deadline - MonotonicNs());
      bool ready = false;
      pollOnce(left, false, fd, &ready);
      if (ready) return true;
      if (left == 0) return false;
    }
  }
  syncPaced();
  bool ready = false;
  pacedWait(timeoutMs < 0 ? kNever : clock_.now() + Milliseconds(timeoutMs), fd, &ready);
  return ready;
}

void HostWaiter::pacedWait(Time until, int extraFd, bool* extraReady) {
  for (;;) {
    CheckSignals();
    syncPaced();
    interrupts_.deliver();
    if (extraReady && *extraReady) return;
    const Time now = clock_.now();
    const bool last = now >= until;
    if (last && extraFd < 0) return;
    Time timeout = 0;
    if (!last) {
      const Time wake = std::min(until, clock_.nextEventTime());
      timeout = wake == kNever ? -1 : std::max<Time>(0, wake - (MonotonicNs() - wallStart_));
    }
    pollOnce(timeout, true, extraFd, extraReady);
    if (last) return;
  }
}

void HostWaiter::pollOnce(Time timeout, bool withWatches, int extraFd, bool* extraReady) {
  std::vector<FdWatch> watches;
  if (withWatches) watches = fdWatches_;  // a callback may add or remove watches
  std::vector<pollfd> fds;
  for (const auto& w : watches) fds.push_back({w.fd, w.events, 0});
  if (extraFd >= 0) fds.push_back({extraFd, POLLIN, 0});

  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout >= 0) {
    ts = ToTimespec(timeout);
    tsp = &ts;
  }
  // The signals stay blocked from the last look at the flag until ppoll
  // waits, so one arriving in between interrupts the wait (EINTR) instead
  // of being noticed only after it.
  sigset_t old;
  sigprocmask(SIG_BLOCK, &CaughtSignals(), &old);
  if (SignalPending()) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    CheckSignals();
    return;
  }
  const int r = ppoll(fds.data(), fds.size(), tsp, &old);
  const int err = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (r < 0) {
    if (err == EINTR) {
      CheckSignals();
      return;
    }
    SetHaltMessage(std::string("sonaria: poll failed: ") + std::strerror(err));
    Halt(255);
  }
  if (r == 0) return;
  for (size_t i = 0; i < watches.size(); ++i)
    if (fds[i].revents && watches[i].onReady) watches[i].onReady(fds[i].revents);
  if (extraFd >= 0 && fds.back().revents && extraReady) *extraReady = true;
}

void HostWaiter::addFdWatch(FdWatch watch) {
  for (auto& w : fdWatches_) {
    if (w.fd == watch.fd) {
      w = std::move(watch);
      return;
    }
  }
  fdWatches_.push_back(std::move(watch));
}

void HostWaiter::removeFdWatch(int fd) {
  fdWatches_.erase(std::remove_if(fdWatches_.begin(), fdWatches_.end(),
                                  [fd](const FdWatch& w) { return w.fd == fd; }),
                   fdWatches_.end());
}

}  // namespace pc
