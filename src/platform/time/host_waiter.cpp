#include "platform/time/host_waiter.h"

#include <algorithm>

#include "platform/exit/exit_chain.h"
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
// A loop of short delays quiet this long may sleep this far past their deadlines (see delay).
constexpr Time kLongChain = Milliseconds(50);
constexpr Time kChainOversleep = Milliseconds(40);

}  // namespace

HostWaiter::HostWaiter(Clock& clock, InterruptDelivery& interrupts) : clock_(clock), interrupts_(interrupts) {
  wall_.start = MonotonicNs();
  lastWatchPoll_ = wall_.lastSeen = wall_.start;
}

// ---- The wall clock -------------------------------------------------------------

Time HostWaiter::wallNow() {
  const int64_t mono = MonotonicNs();
  // Time the process did not live through: more wall time went by than it
  // ran or slept for. A far end of its own keeps running meanwhile, so only
  // the built-in machine skips it.
  const int64_t gap = mono - std::max(wall_.lastSeen, wall_.sleptUntil);
  if (gap > kAbsorbAfter && !farEndKeepsTime()) wall_.absorbed += gap;
  wall_.lastSeen = mono;
  wall_.sleptUntil = 0;
  return mono - wall_.start - wall_.absorbed;
}

void HostWaiter::syncPaced() {
  chain_.on = false;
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
  if (!watchSet_.empty() && wall_.lastSeen - lastWatchPoll_ >= kPacedLead)
    pollOnce({.timeout = 0, .watches = true, .input = std::nullopt});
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
  for (auto& p : spin_.polled) {
    if (p.port == port) slot = &p;
  }
  if (slot) {
    same = slot->value == value;
  } else {
    slot = &spin_.polled[spin_.next++ % 4];
    slot->port = port;
  }
  slot->value = value;
  if (!same) {
    spin_.idlePolls = 0;
    return;
  }
  // A loop that keeps reading the same status (LSR while a byte is on the
  // wire, say) sees nothing new before the next device event. In paced mode
  // it would burn a whole core for nothing: sleep until then, at most 1 ms,
  // so that host fds are still served promptly. In fast mode, jump there:
  // the loop would only have ticked its way to the same point.
  const bool fast = clock_.mode() == Clock::Mode::Fast;
  if (++spin_.idlePolls < (fast ? kFastSpinReads : kSpinReads)) return;
  spin_.idlePolls = 0;
  if (fast) {
    const Time next = clock_.nextEventTime();
    if (next != kNever && next > clock_.now()) {
      clock_.advanceTo(next);
      interrupts_.deliver();
    }
    return;
  }
  letTimePass({.until = std::min(clock_.nextEventTime(), clock_.now() + Milliseconds(1))});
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
  if (!chain_.on) syncPaced();
  if (!chain_.on || interrupts_.handlersRun() != chain_.handlers) {
    chain_.start = clock_.now();
    chain_.handlers = interrupts_.handlersRun();
  }
  // A long delay wakes once anyway: sleeping past it would only come later.
  const bool oversleep = clock_.now() - chain_.start >= kLongChain && Milliseconds(ms) < kChainOversleep;
  letTimePass({.until = clock_.now() + Milliseconds(ms), .oversleep = oversleep ? kChainOversleep : 0});
  chain_.on = true;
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
      const FdWatchSet::Found found = pollOnce({.timeout = left, .input = fd});
      if (found.input) return true;
      if (left == 0 || found.interrupted) return false;
    }
  }
  return waitForInput({.fd = fd, .deadline = timeoutMs < 0 ? kNever : wallNow() + Milliseconds(timeoutMs)});
}

void HostWaiter::letTimePass(const Passage& p) {
  const uint64_t handlers = interrupts_.handlersRun();
  Time oversleep = p.oversleep;
  for (;;) {
    CheckSignals();
    serveWatches();
    const Time wall = wallNow();
    clock_.runUntilIdle(std::min(p.until, wall + p.lead));
    interrupts_.deliver();
    // Once a handler has run the program may act on it as soon as the wait ends.
    if (interrupts_.handlersRun() != handlers) oversleep = 0;
    if (p.until != kNever && p.until <= wall + p.lead) break;
    const Time next = clock_.nextEventTime();
    const Time eventWake = next == kNever ? kNever : std::max(next, clock_.now()) - p.lead;
    const Time wake = std::min(p.until == kNever ? kNever : p.until + oversleep, eventWake);
    pollOnce({.timeout = wake == kNever ? -1 : std::max<Time>(0, wake - wall), .watches = true, .input = std::nullopt});
  }
  clock_.advanceTo(p.until);
  interrupts_.deliver();
}

bool HostWaiter::waitForInput(const InputWait& w) {
  bool ready = false;
  for (;;) {
    CheckSignals();
    syncPaced();
    const Time wall = wallNow();
    clock_.runUntilIdle(std::min(w.deadline, wall));
    interrupts_.deliver();
    if (ready) return true;
    const bool reached = w.deadline != kNever && w.deadline <= wall;
    Time timeout = 0;
    if (!reached) {
      const Time next = clock_.nextEventTime();
      const Time eventWake = next == kNever ? kNever : std::max(next, clock_.now());
      const Time wake = std::min(w.deadline, eventWake);
      timeout = wake == kNever ? -1 : std::max<Time>(0, wake - wall);
    }
    const FdWatchSet::Found found = pollOnce({.timeout = timeout, .watches = true, .input = w.fd});
    ready = found.input;
    // A handler that ran (a continue after Ctrl-Z) ends the wait, so the
    // console can show itself again at once.
    if (reached || (found.interrupted && !ready)) return ready;
  }
}

FdWatchSet::Found HostWaiter::pollOnce(const FdWatchSet::Poll& poll) {
  wall_.sleptUntil = poll.timeout < 0 ? INT64_MAX : MonotonicNs() + poll.timeout;
  const FdWatchSet::Found found = watchSet_.poll(poll);
  // The fds have been looked at up to now.
  if (found.looked && poll.watches && !watchSet_.empty()) lastWatchPoll_ = MonotonicNs();
  if (found.watches) {
    // A wait for input follows the wall clock: what a host line tells now
    // (bytes, a hang-up) happens now, not when the wait began.
    if (poll.input) clock_.advanceTo(wallNow() - kLateSlack);
    watchSet_.dispatch();
  }
  return found;
}

}  // namespace pc
