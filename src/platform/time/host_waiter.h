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
#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/clock.h"
#include "platform/posix.h"
#include "platform/time/time.h"

namespace pc {

class Interrupts;

// A file descriptor served while the PC waits (host lines register theirs).
struct FdWatch {
  int fd = -1;
  short events = 0;                              // poll() events wanted
  std::function<void(short revents)> onReady;    // called with what poll() returned
};

class HostWaiter {
 public:
  // How far machine time may run ahead of the wall clock, so that a loop of
  // 1 ms delays wakes the CPU every few milliseconds instead of every one.
  static constexpr Time kPacedLead = Milliseconds(4);
  // A wall-clock gap beyond what the process slept for, longer than this,
  // is one it did not live through.
  static constexpr Time kAbsorbAfter = Milliseconds(100);

  HostWaiter(Clock& clock, Interrupts& interrupts);
  HostWaiter(const HostWaiter&) = delete;
  HostWaiter& operator=(const HostWaiter&) = delete;

  // Called before paced mode sleeps (the console flushes its output there).
  void setBeforeSleep(void (*hook)()) { beforeSleep_ = hook; }

  // After one port access: time moves on by the access.
  void tick();
  // A read returned `value`: a loop that keeps reading the same values gets
  // nothing new before the next device event.
  void noteRead(uint16_t port, uint8_t value);
  void noteWrite() { idlePolls_ = 0; }

  void delay(uint32_t ms);
  // Lets machine time pass until `fd` is readable (or `timeoutMs` of wall time,
  // -1 for none). Fast mode runs the world until idle first. Returns true when
  // the fd is readable, false on time-out.
  bool waitReadable(int fd, int timeoutMs);

  // Makes the set the watched fds live in; false with `error` set when the
  // system gives no descriptor for it. Called before anything starts, so
  // that running out of descriptors stops the program there; the first watch
  // makes it otherwise, and a failure then ends the program (255).
  bool openWatchSet(std::string& error);
  // A watch for an fd already watched replaces it.
  void addFdWatch(FdWatch watch);
  // Changes only the events wanted on a watched fd; false when it is not watched.
  bool setFdEvents(int fd, short events);
  void removeFdWatch(int fd);

  // Paced mode: the wall clock as machine time (since boot, less what was
  // absorbed), and how much wall time was absorbed so far.
  Time wallNow();
  Time absorbed() const { return absorbed_; }

 private:
  struct Watch {
    int fd;
    short events;
    std::shared_ptr<const std::function<void(short)>> onReady;
  };

  bool farEndKeepsTime() const { return !watches_.empty(); }
  void syncPaced();
  void serveWatches();
  void pacedWait(Time until, Time allowedLead, Time oversleep, int extraFd, bool* extraReady);
  void pollOnce(Time timeout, bool withWatches, int extraFd, bool* extraReady);
  void dispatch();
  void control(int op, int fd, short events);

  Clock& clock_;
  Interrupts& interrupts_;
  void (*beforeSleep_)() = nullptr;

  std::vector<Watch> watches_;
  UniqueFd epollFd_;          // the watched fds, made on the first watch
  std::vector<pollfd> fds_;   // what the last poll was given

  int64_t wallStart_ = 0;
  int64_t lastWatchPoll_ = 0;
  int64_t lastSeen_ = 0;       // monotonic time of the last look at the wall clock
  int64_t sleptUntil_ = 0;     // a poll may keep the process away until then
  Time absorbed_ = 0;
  bool inDelayChain_ = false;  // no port access since the last delay ended
  Time chainStart_ = 0;        // where the quiet part of the chain began
  uint64_t chainHandlers_ = 0; // handlers run when it began

  // Spin detection: unchanged reads in a row, and the last value read from a few ports.
  uint32_t idlePolls_ = 0;
  struct PolledPort {
    uint16_t port = 0xFFFF;
    uint8_t value = 0;
  };
  PolledPort polled_[4];
  unsigned nextPolled_ = 0;
};

}  // namespace pc
