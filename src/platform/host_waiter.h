#pragma once
// How the emulated PC lets time pass: in fast mode machine time jumps; in
// paced mode it follows the monotonic wall clock and the process sleeps in
// ppoll, serving the host fds (host lines, console input) meanwhile. Also the
// spin detection that keeps a loop polling an unchanging status register
// from burning a core (paced) or ticking through idle time (fast).
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "platform/time.h"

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

  // A watch for an fd already watched replaces it.
  void addFdWatch(FdWatch watch);
  void removeFdWatch(int fd);

 private:
  void syncPaced();
  void pacedWait(Time until, int extraFd, bool* extraReady);
  void pollOnce(Time timeout, bool withWatches, int extraFd, bool* extraReady);

  Clock& clock_;
  Interrupts& interrupts_;
  void (*beforeSleep_)() = nullptr;
  std::vector<FdWatch> fdWatches_;
  int64_t wallStart_ = 0;
  int64_t lastWatchPoll_ = 0;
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
