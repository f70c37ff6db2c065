#include "platform/time/host_waiter.h"

#include <signal.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/pc/exit_chain.h"
#include "platform/pc/interrupts.h"
#include "platform/posix.h"

namespace pc {

namespace {

// Unchanged reads in a row after which a polling loop sleeps (paced) or
// jumps to the next event (fast). A jump changes nothing the loop could
// see, so fast mode takes it as soon as the loop has shown itself.
constexpr uint32_t kSpinReads = 64;
constexpr uint32_t kFastSpinReads = 4;
// Paced machine time is brought up to the wall clock only once it lags by
// more than this. A wait ends on its own deadline, not on the moment the
// process woke up, so the lateness of each wake-up is not added to every
// poll of a loop of delays or to every byte a polling loop sends.
constexpr Time kLateSlack = Microseconds(500);
// Waits longer than this (or without limit) block the signals up to the
// ppoll, so that one arriving just before it still interrupts it; a shorter
// wait would only see it a little later, and the mask costs two system calls.
constexpr Time kMaskedWaitAbove = Milliseconds(50);
// A loop of short delays quiet this long may sleep this far past their deadlines (see delay).
constexpr Time kLongChain = Milliseconds(50);
constexpr Time kChainOversleep = Milliseconds(40);

// Without its watched fds the PC cannot hear its lines: that ends the program.
void FailWatching(const std::string& why) {
  SetStopReason(StopCause::Program, why);
  HaltWithMessage("sonaria: " + why);
}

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
  inDelayChain_ = false;
  const Time wall = wallNow();
  clock_.advanceTo(wall - kLateSlack);
  // What has fallen due by the wall clock runs now; machine time lands on
  // the last of those events, not on the moment this look happened.
  clock_.runUntilIdle(wall);
  serveWatches();
}

void HostWaiter::serveWatches() {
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
  const bool fast = clock_.mode() == Clock::Mode::Fast;
  if (++idlePolls_ < (fast ? kFastSpinReads : kSpinReads)) return;
  idlePolls_ = 0;
  if (fast) {
    const Time next = clock_.nextEventTime();
    if (next != kNever && next > clock_.now()) {
      clock_.advanceTo(next);
      interrupts_.deliver();
    }
    return;
  }
  pacedWait(std::min(clock_.nextEventTime(), clock_.now() + Milliseconds(1)), kPacedLead, 0, -1, nullptr);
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
  // Delays one after the other with nothing but interrupts between them (a
  // loop polling a ring) run on their own deadlines: each one ends where the
  // last ended plus its length, whenever the process gets to it. Once such a
  // loop has been quiet for kLongChain (no handler ran: a motor's move, not a
  // reply's bytes), its short delays may sleep past their deadlines by
  // kChainOversleep and catch up at once after: a wake-up every 45 ms instead
  // of every 5, without a poll more or less than fast mode has, and a
  // time-out seen at most that much later. What can end the wait (a device
  // event, a host fd) still ends it at once, and after a handler has run the
  // loop is woken on time again.
  if (!inDelayChain_) syncPaced();
  if (!inDelayChain_ || interrupts_.handlersRun() != chainHandlers_) {
    chainStart_ = clock_.now();
    chainHandlers_ = interrupts_.handlersRun();
  }
  // A long delay wakes once anyway: sleeping past it would only come later.
  const bool oversleep = clock_.now() - chainStart_ >= kLongChain && Milliseconds(ms) < kChainOversleep;
  pacedWait(clock_.now() + Milliseconds(ms), kPacedLead, oversleep ? kChainOversleep : 0, -1, nullptr);
  inDelayChain_ = true;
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
  pacedWait(timeoutMs < 0 ? kNever : wallNow() + Milliseconds(timeoutMs), 0, 0, fd, &ready);
  return ready;
}

// Brings machine time to `until` once the wall clock is no more than
// `allowedLead` behind it, running the machine's events as they fall due (up
// to the lead early) and serving the fds meanwhile. A wait for the wall clock
// sleeps until it is `oversleep` past `until`; machine time ends on `until`
// itself, not on the moment the process woke. With `extraFd` (a wait for
// input) machine time follows the wall clock instead, and the wait returns
// as soon as that fd is readable.
void HostWaiter::pacedWait(Time until, Time allowedLead, Time oversleep, int extraFd, bool* extraReady) {
  const uint64_t handlers = interrupts_.handlersRun();
  for (;;) {
    CheckSignals();
    if (extraFd >= 0)
      syncPaced();
    else
      serveWatches();
    const Time wall = wallNow();
    clock_.runUntilIdle(std::min(until, wall + allowedLead));
    interrupts_.deliver();
    if (extraReady && *extraReady) return;
    // Once a handler has run the program may act on it as soon as the wait ends.
    if (interrupts_.handlersRun() != handlers) oversleep = 0;
    const bool reached = until != kNever && until <= wall + allowedLead;
    if (reached && extraFd < 0) break;
    Time timeout = 0;
    if (!reached) {
      const Time next = clock_.nextEventTime();
      const Time eventWake = next == kNever ? kNever : std::max(next, clock_.now()) - allowedLead;
      const Time wake = std::min(until == kNever ? kNever : until + oversleep, eventWake);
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
  // The watched fds sit in one epoll set: a wait looks at that alone, and
  // the kernel does not poll every tty on every wake-up.
  const bool watching = withWatches && !watches_.empty();
  fds_.clear();
  if (watching) fds_.push_back({epollFd_.get(), POLLIN, 0});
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
  if (watching) lastWatchPoll_ = MonotonicNs();  // the fds have been looked at up to now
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
  if (!watching || !fds_.front().revents) return;
  // A wait for input follows the wall clock: what a host line tells now
  // (bytes, a hang-up) happens now, not when the wait began.
  if (extraFd >= 0) clock_.advanceTo(wallNow() - kLateSlack);
  dispatch();
}

void HostWaiter::dispatch() {
  epoll_event ready[8];
  const int n = epoll_wait(epollFd_.get(), ready, 8, 0);
  // A callback may add, change or remove watches: each one is found again
  // by its fd, and runs on its own reference to the function.
  for (int i = 0; i < n; ++i) {
    const int fd = ready[i].data.fd;
    std::shared_ptr<const std::function<void(short)>> onReady;
    for (const auto& w : watches_)
      if (w.fd == fd) onReady = w.onReady;
    // poll() and epoll share the event bits.
    if (onReady && *onReady) (*onReady)(static_cast<short>(ready[i].events));
  }
}

bool HostWaiter::openWatchSet(std::string& error) {
  if (epollFd_) return true;
  epollFd_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (epollFd_) return true;
  error = std::string("cannot watch the serial lines: ") + std::strerror(errno);
  return false;
}

void HostWaiter::control(int op, int fd, short events) {
  std::string error;
  if (op == EPOLL_CTL_DEL && !epollFd_) return;
  if (!openWatchSet(error)) return FailWatching(error);
  epoll_event e{};
  e.events = static_cast<uint32_t>(static_cast<unsigned short>(events));
  e.data.fd = fd;
  // Taking a watch away (also while the program ends) has nothing to fail on
  // that matters: the fd is closed or about to be.
  if (epoll_ctl(epollFd_.get(), op, fd, &e) != 0 && op != EPOLL_CTL_DEL)
    FailWatching(std::string("cannot watch the serial lines: ") + std::strerror(errno));
}

void HostWaiter::addFdWatch(FdWatch watch) {
  auto fn = std::make_shared<const std::function<void(short)>>(std::move(watch.onReady));
  for (auto& w : watches_) {
    if (w.fd == watch.fd) {
      w.onReady = std::move(fn);
      setFdEvents(watch.fd, watch.events);
      return;
    }
  }
  watches_.push_back({watch.fd, watch.events, std::move(fn)});
  control(EPOLL_CTL_ADD, watch.fd, watch.events);
}

bool HostWaiter::setFdEvents(int fd, short events) {
  for (auto& w : watches_) {
    if (w.fd == fd) {
      if (w.events != events) control(EPOLL_CTL_MOD, fd, events);
      w.events = events;
      return true;
    }
  }
  return false;
}

void HostWaiter::removeFdWatch(int fd) {
  for (size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i].fd == fd) {
      control(EPOLL_CTL_DEL, fd, 0);
      watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace pc
