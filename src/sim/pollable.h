#pragma once
// Something sonaria-sim's loop waits on: one descriptor and what it wants,
// or (a server with its connections) several.
#include <poll.h>

#include <string>
#include <vector>

namespace sim {

class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual int pollFd() const = 0;
  // poll() events wanted now.
  virtual short pollEvents() const = 0;
  // Serves what poll() reported. Returns why the source is lost, or nothing.
  virtual std::string serve(short revents) = 0;

  // Milliseconds until serveFds() is due even with nothing ready; -1: never.
  virtual int msLeft() const { return -1; }
  // Every descriptor to wait on now, appended to `fds`.
  virtual void pollFds(std::vector<pollfd>& fds) const { fds.push_back({pollFd(), pollEvents(), 0}); }
  // Serves the `n` entries pollFds() appended, once any of them has revents.
  virtual std::string serveFds(const pollfd* fds, size_t n) { return n == 1 ? serve(fds[0].revents) : std::string(); }
};

}  // namespace sim
