#pragma once
// How the emulated PC lets time pass: in fast mode machine time jumps; in
// paced mode it follows the monotonic wall clock and the process sleeps in
// ppoll, serving the host fds (host lines, console input) meanwhile. Also the
// spin detection that keeps a loop polling an unchanging status register
// from burning a core (paced) or ticking through idle time (fast).
//
// Paced mode never lets machine time lead the wall clock by more than
// kPacedLead, and brings it up to the wall clock whenever it lags by more
// than a wake-up's lateness (a long quiet loop of short delays, where
// nothing happens but polls of a ring, may lag up to 40 ms; see delay()).
// With the built-in machine alone both ends live in this process: a
// stretch of wall time the process did not live through (stopped,
// suspended, descheduled for long) is absorbed, so machine time does not
// leap in the middle of a frame. With host lines the far end keeps
// running meanwhile, so there machine time follows the wall clock throughout.
#include <cstdint>
#include <string>

#include "platform/posix.h"
#include "platform/time/clock.h"
#include "platform/time/fd_watch_set.h"
#include "platform/time/interrupt_delivery.h"
#include "platform/time/time.h"

namespace pc {

class HostWaiter {
 public:
  // How far machine time may run ahead of the wall clock, so that a loop of
  // 1 ms delays wakes the CPU every few milliseconds instead of every one.
  static constexpr Time kPacedLead = Milliseconds(4);
  // A wall-clock gap beyond what the process slept for, longer than this,
  // is one it did not live through.
  static constexpr Time kAbsorbAfter = Milliseconds(100);

  HostWaiter(Clock& clock, InterruptDelivery& interrupts);
  HostWaiter(const HostWaiter&) = delete;
  HostWaiter& operator=(const HostWaiter&) = delete;

  // Called before paced mode sleeps (the console flushes its output there).
  void setBeforeSleep(void (*hook)()) { beforeSleep_ = hook; }

  // After one port access: time moves on by the access.
  void tick();
  // A read returned `value`: a loop that keeps reading the same values gets
  // nothing new before the next device event.
  void noteRead(uint16_t port, uint8_t value);
  void noteWrite() { spin_.idlePolls = 0; }

  void delay(uint32_t ms);
  // Lets machine time pass until `fd` is readable (or `timeoutMs` of wall time,
  // -1 for none). Fast mode runs the world until idle first. Returns true when
  // the fd is readable, false on time-out.
  bool waitReadable(int fd, int timeoutMs);

  // The fds served while the PC waits (fd_watch_set.h). openWatchSet is
  // called before anything starts, so that running out of descriptors
  // stops the program there.
  bool openWatchSet(std::string& error) { return watchSet_.open(error); }
  void addFdWatch(FdWatch watch) { watchSet_.add(std::move(watch)); }
  bool setFdEvents(int fd, short events) { return watchSet_.setEvents(fd, events); }
  void removeFdWatch(int fd) { watchSet_.remove(fd); }

  // Paced mode: the wall clock as machine time (since boot, less what was
  // absorbed), and how much wall time was absorbed so far.
  Time wallNow();
  Time absorbed() const { return wall_.absorbed; }

 private:
  // Machine time passes to `until` (paced): once the wall clock is no more
  // than `lead` behind it, running the machine's events as they fall due
  // (up to `lead` early) and serving the fds meanwhile. A wait for the wall
  // clock sleeps until it is `oversleep` past `until`; machine time ends on
  // `until` itself, not on the moment the process woke.
  struct Passage {
    Time until;
    Time lead = kPacedLead;
    Time oversleep = 0;
  };
  // Input on `fd` (paced): machine time follows the wall clock, the fds are
  // served, and the wait ends as soon as `fd` is readable or at `deadline`
  // (machine time on the wall clock; kNever for none).
  struct InputWait {
    int fd;
    Time deadline = kNever;
  };

  bool farEndKeepsTime() const { return !watchSet_.empty(); }
  void syncPaced();
  void serveWatches();
  void letTimePass(const Passage& passage);
  bool waitForInput(const InputWait& wait);
  // One poll of the fds (and `poll.input`), then the watched fds served;
  // true when the input fd is readable.
  FdWatchSet::Found pollOnce(const FdWatchSet::Poll& poll);

  Clock& clock_;
  InterruptDelivery& interrupts_;
  void (*beforeSleep_)() = nullptr;
  FdWatchSet watchSet_;

  // The wall clock as paced machine time sees it (wallNow).
  struct Wall {
    int64_t start = 0;
    int64_t lastSeen = 0;    // monotonic time of the last look at it
    int64_t sleptUntil = 0;  // a poll may keep the process away until then
    Time absorbed = 0;       // stretches the process did not live through
  } wall_;
  int64_t lastWatchPoll_ = 0;  // the watched fds were last looked at then

  // A loop of delays with nothing but interrupts between them (see delay).
  struct DelayChain {
    bool on = false;        // no port access since the last delay ended
    Time start = 0;         // where its quiet part began
    uint64_t handlers = 0;  // handlers run when it began
  } chain_;

  // Spin detection: unchanged reads in a row, and the last value read from a few ports.
  struct PolledPort {
    uint16_t port = 0xFFFF;
    uint8_t value = 0;
  };
  struct Spin {
    uint32_t idlePolls = 0;
    PolledPort polled[4];
    unsigned next = 0;
  } spin_;
};

}  // namespace pc
