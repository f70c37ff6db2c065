#pragma once
// The host fds the PC serves while it waits (host lines register theirs),
// in one epoll set, and the poll that sleeps on them: for a while, with the
// console's input fd beside them or alone, and never past a signal that
// asks the program to end. What a wait is for and how long it lasts is the
// pacing's business (host_waiter.h); this only sleeps and serves.
#include <poll.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix.h"
#include "platform/time/time.h"

namespace pc {

// A file descriptor served while the PC waits.
struct FdWatch {
  int fd = -1;
  short events = 0;                            // poll() events wanted
  std::function<void(short revents)> onReady;  // called with what poll() returned
};

class FdWatchSet {
 public:
  // What one poll looks at.
  struct Poll {
    Time timeout = 0;          // nanoseconds; negative: no limit
    bool watches = false;      // the watched fds (if there are any)
    std::optional<int> input;  // and this fd too, readable
  };
  // What it found. `looked`: the poll ran (a pending signal stops it before).
  struct Found {
    bool looked = false;
    bool input = false;
    bool watches = false;
    bool interrupted = false;  // a signal's handler ran (a stop and a continue, say)
  };

  FdWatchSet() = default;
  FdWatchSet(const FdWatchSet&) = delete;
  FdWatchSet& operator=(const FdWatchSet&) = delete;

  // Makes the epoll set; false with `error` set when the system gives no
  // descriptor for it. The first watch makes it otherwise, and a failure
  // then ends the program (255).
  bool open(std::string& error);
  // A watch for an fd already watched replaces it.
  void add(FdWatch watch);
  // Changes only the events wanted on a watched fd; false when it is not watched.
  bool setEvents(int fd, short events);
  void remove(int fd);
  bool empty() const { return watches_.empty(); }

  // Sleeps until something `poll` looks at is ready or its time is up. A
  // signal that asks the program to end interrupts it and halts there; a
  // poll that fails ends the program (255).
  Found poll(const Poll& poll);
  // Runs the callbacks of the watched fds that are ready.
  void dispatch();

 private:
  struct Watch {
    int fd;
    short events;
    std::shared_ptr<const std::function<void(short)>> onReady;
  };

  void control(int op, int fd, short events);

  std::vector<Watch> watches_;
  UniqueFd epollFd_;         // the watched fds, made on the first watch
  std::vector<pollfd> fds_;  // what the last poll was given
};

}  // namespace pc
