#pragma once
// What a line that leads out of the process (a tty, a network connection)
// plugs into: a COM port to drive, the clock whose events it takes part in,
// the descriptors it wants served while the host waits, and someone to tell
// when its far end has gone. The emulated PC is one (through its Backplane);
// what a lost far end means is the host's to decide, not the line's.
#include <string>

#include "platform/lines/line.h"
#include "platform/time/clock.h"
#include "platform/time/fd_watch_set.h"

namespace pc {

class HostWaiter;

class LineHost {
 public:
  virtual ~LineHost() = default;
  virtual Clock& clock() = 0;
  // The host's look at the wall clock while it waits.
  virtual HostWaiter& waiter() = 0;
  // Connects a line backend to the UART of a COM port (1..4); null: none.
  virtual void attachLine(int com, LineBackend* backend) = 0;
  // A device that needs clock events.
  virtual void attachDevice(Device* device) = 0;
  // Descriptors served while the host waits.
  virtual void addFdWatch(FdWatch watch) = 0;
  // False when `fd` is not watched.
  virtual bool setFdEvents(int fd, short events) = 0;
  virtual void removeFdWatch(int fd) = 0;
  // The far end of COM `com` has gone for good; `message` says so. The
  // host may end the program there (and then this does not return).
  virtual void lineLost(int com, const std::string& message) = 0;
};

}  // namespace pc
