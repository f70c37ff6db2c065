#include "platform/host_waiter.h"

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
// Paced machine time is brought up to the wall clock only once it lags by
// more than this. A wait ends on its own deadline, not on the moment the
// process woke up, so the lateness of each wake-up is not added to every
// poll of a loop of delays or to every byte a polling loop sends.
constexpr Time kLateSlack = Microseconds(500);
// Waits longer than this (or without limit) block the signals up to the
// ppoll, so that one arriving just before it still interrupts it; a shorter
// wait would only see it a little later, and the mask costs two system calls.
constexpr Time kMaskedWaitAbove = Milliseconds(10);

}  // namespace

HostWaiter::HostWaiter(Clock& clock, Interrupts& interrupts) : clock_(clock), interrupts_(interrupts) {
  wallStart_ = MonotonicNs();
  lastWatchPoll_ = lastSeen_ = wallStart_;
}

// ---- The wall clock -------------------------------------------------------------

Time HostWaiter::wallNow() {
  const int64_t mono = MonotonicNs();
  // Time the process did not live through: more wall time went by than it
  // ran or slept for. A far end of its own keeps running meanwhile, so only
  // the built-in machine skips it.
  const int64_t gap = mono - std::max(lastSeen_, sleptUntil_);
  if (gap > kAbsorbAfter && !farEndKeepsTime()) absorbed_ += gap;
  lastSeen_ = mono;
  sleptUntil_ = 0;
  return mono - wallStart_ - absorbed_;
}

void HostWaiter::syncPaced() {
  const Time wall = wallNow();
  clock_.advanceTo(wall - kLateSlack);
  // What has fallen due by the wall clock runs now; machine time lands on
  // the last of those events, not on the moment this look happened.
  clock_.runUntilIdle(wall);
  // Host lines are served now and then even while the program never waits:
  // as often as machine time may lead the wall clock.
  if (!watches_.empty() && lastSeen_ - lastWatchPoll_ >= kPacedLead) pollOnce(0, true, -1, nullptr);
}

// ---- Port accesses ----------------------------------------------------------------

void HostWaiter::tick() {
  // Inside a handler time moves by the access alone even in paced mode: a
  // catch-up to the wall clock there could bring in several bytes while
  // interrupts are held, and overrun a UART without FIFO.
  if (clock_.mode() == Clock::Mode::Fast || interrupts_.inHandler())
    clock_.advanceTo(clock_.now() + Microseconds(1));  // one ISA bus access
  else
    syncPaced();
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
  idlePolls_ = 0;
  if (clock_.mode() == Clock::Mode::Fast) {
    const Time next = clock_.nextEventTime();
    if (next != kNever && next > clock_.now()) {
      clock_.advanceTo(next);
      interrupts_.deliver();
    }
    return;
  }
  pacedWait(std::min(clock_.nextEventTime(), clock_.now() + Milliseconds(1)), kPacedLead, -1, nullptr);
}

// ---- Waiting ------------------------------------------------------------------------

void HostWaiter::delay(uint32_t ms) {
  CheckSignals();
  if (clock_.mode() == Clock::Mode::Fast) {
    clock_.advanceTo(clock_.now() + Milliseconds(ms));
    interrupts_.deliver();
    return;
  }
  if (beforeSleep_) beforeSleep_();  // the operator sees what happened before the wait
  syncPaced();
  pacedWait(clock_.now() + Milliseconds(ms), kPacedLead, -1, nullptr);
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
  bool ready = false;
  pacedWait(timeoutMs < 0 ? kNever : wallNow() + Milliseconds(timeoutMs), 0, fd, &ready);
  return ready;
}

// Brings machine time to `until` once the wall clock is no more than `lead`
// behind it, running the machine's events as they fall due (up to `lead`
// early) and serving the fds meanwhile; with `extraFd`, returns as soon as that is readable (machine
// time then only follows the wall clock). A wait for the wall clock sleeps
// until it has reached `until`, so the next few short waits need no wake-up
// of their own; machine time ends on `until` itself, not on the moment the
// process woke.
void HostWaiter::pacedWait(Time until, Time allowedLead, int extraFd, bool* extraReady) {
  for (;;) {
    CheckSignals();
    syncPaced();
    interrupts_.deliver();
    if (extraReady && *extraReady) return;
    const Time wall = wallNow();
    if (allowedLead > 0) {
      // Within the lead, what falls due before `until` runs now.
      clock_.runUntilIdle(std::min(until, wall + allowedLead));
      interrupts_.deliver();
    }
    const bool reached = until != kNever && until <= wall + allowedLead;
    if (reached && extraFd < 0) break;
    Time timeout = 0;
    if (!reached) {
      const Time next = clock_.nextEventTime();
      const Time eventWake = next == kNever ? kNever : std::max(next, clock_.now()) - allowedLead;
      const Time wake = std::min(until, eventWake);
      timeout = wake == kNever ? -1 : std::max<Time>(0, wake - wall);
    }
    pollOnce(timeout, true, extraFd, extraReady);
    if (reached) {
      if (extraReady && *extraReady) return;
      break;
    }
  }
  if (extraFd >= 0) return;
  clock_.advanceTo(until);
  interrupts_.deliver();
}

void HostWaiter::pollOnce(Time timeout, bool withWatches, int extraFd, bool* extraReady) {
  const size_t watched = withWatches ? watchFds_.size() : 0;
  fds_.assign(watchFds_.begin(), watchFds_.begin() + static_cast<std::ptrdiff_t>(watched));
  if (extraFd >= 0) fds_.push_back({extraFd, POLLIN, 0});
  timespec ts{};
  if (timeout >= 0) ts = ToTimespec(timeout);
  const int64_t start = MonotonicNs();
  sleptUntil_ = timeout < 0 ? INT64_MAX : start + timeout;

  int r;
  int err = 0;
  if (timeout < 0 || timeout > kMaskedWaitAbove) {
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
    r = ppoll(fds_.data(), fds_.size(), timeout < 0 ? nullptr : &ts, &old);
    err = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
  } else {
    if (SignalPending()) {
      CheckSignals();
      return;
    }
    r = ppoll(fds_.data(), fds_.size(), &ts, nullptr);
    err = errno;
  }
  if (watched) lastWatchPoll_ = MonotonicNs();  // the fds have been looked at up to now
  if (r < 0) {
    if (err == EINTR) {
      CheckSignals();
      return;
    }
    SetStopReason(StopCause::Program, std::string("poll failed: ") + std::strerror(err));
    SetHaltMessage(std::string("sonaria: poll failed: ") + std::strerror(err));
    Halt(255);
  }
  if (r == 0) return;
  if (extraFd >= 0 && fds_.back().revents && extraReady) *extraReady = true;
  dispatch(watched);
}

void HostWaiter::dispatch(size_t count) {
  // A callback may add, change or remove watches: each one is found again
  // by its fd, and runs on its own reference to the function.
  const uint64_t generation = watchGeneration_;
  for (size_t i = 0; i < count; ++i) {
    const pollfd ready = fds_[i];
    if (!ready.revents) continue;
    const Watch* w = nullptr;
    if (watchGeneration_ == generation) {
      w = &watches_[i];
    } else {
      for (const auto& c : watches_)
        if (c.fd == ready.fd) w = &c;
      if (!w) continue;
    }
    const auto onReady = w->onReady;
    if (*onReady) (*onReady)(ready.revents);
  }
}

void HostWaiter::addFdWatch(FdWatch watch) {
  ++watchGeneration_;
  auto fn = std::make_shared<const std::function<void(short)>>(std::move(watch.onReady));
  for (size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i].fd == watch.fd) {
      watches_[i].onReady = std::move(fn);
      watchFds_[i].events = watch.events;
      return;
    }
  }
  watches_.push_back({watch.fd, std::move(fn)});
  watchFds_.push_back({watch.fd, watch.events, 0});
}

bool HostWaiter::setFdEvents(int fd, short events) {
  for (auto& p : watchFds_) {
    if (p.fd == fd) {
      p.events = events;
      return true;
    }
  }
  return false;
}

void HostWaiter::removeFdWatch(int fd) {
  for (size_t i = 0; i < watches_.size();) {
    if (watches_[i].fd == fd) {
      ++watchGeneration_;
      watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
      watchFds_.erase(watchFds_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace pc
