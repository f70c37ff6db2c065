#include "platform/time/fd_watch_set.h"

#include <signal.h>
#include <sys/epoll.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/exit/exit_chain.h"

namespace pc {

namespace {

// Waits longer than this (or without limit) block the signals up to the
// ppoll, so that one arriving just before it still interrupts it; a shorter
// wait would only see it a little later, and the mask costs two system calls.
constexpr Time kMaskedWaitAbove = Milliseconds(50);

// Without its watched fds the PC cannot hear its lines: that ends the program.
void FailWatching(const std::string& why) {
  SetStopReason(StopCause::Program, why);
  HaltWithMessage("sonaria: " + why);
}

}  // namespace

bool FdWatchSet::open(std::string& error) {
  if (epollFd_) return true;
  epollFd_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (epollFd_) return true;
  error = std::string("cannot watch the serial lines: ") + std::strerror(errno);
  return false;
}

FdWatchSet::Found FdWatchSet::poll(const Poll& p) {
  // The watched fds sit in one epoll set: a wait looks at that alone, and
  // the kernel does not poll every tty on every wake-up.
  const bool watching = p.watches && !watches_.empty();
  fds_.clear();
  if (watching) fds_.push_back({epollFd_.get(), POLLIN, 0});
  if (p.input) fds_.push_back({*p.input, POLLIN, 0});
  timespec ts{};
  if (p.timeout >= 0) ts = ToTimespec(p.timeout);

  Found found;
  int r;
  int err = 0;
  if (p.timeout < 0 || p.timeout > kMaskedWaitAbove) {
    // The signals stay blocked from the last look at the flag until ppoll
    // waits, so one arriving in between interrupts the wait (EINTR) instead
    // of being noticed only after it.
    sigset_t old;
    sigprocmask(SIG_BLOCK, &WaitBlockedSignals(), &old);
    if (SignalPending() || TakeWaitEnded()) {
      sigprocmask(SIG_SETMASK, &old, nullptr);
      found.interrupted = true;
      CheckSignals();
      return found;
    }
    r = ppoll(fds_.data(), fds_.size(), p.timeout < 0 ? nullptr : &ts, &old);
    err = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
  } else {
    if (SignalPending() || TakeWaitEnded()) {
      found.interrupted = true;
      CheckSignals();
      return found;
    }
    r = ppoll(fds_.data(), fds_.size(), &ts, nullptr);
    err = errno;
  }
  found.looked = true;
  if (r < 0) {
    if (err == EINTR) {
      TakeWaitEnded();
      found.interrupted = true;
      CheckSignals();
      return found;
    }
    SetStopReason(StopCause::Program, std::string("poll failed: ") + std::strerror(err));
    HaltWithMessage(std::string("sonaria: poll failed: ") + std::strerror(err));
    return found;
  }
  if (r == 0) return found;
  found.input = p.input && fds_.back().revents;
  found.watches = watching && fds_.front().revents;
  return found;
}

void FdWatchSet::dispatch() {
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

void FdWatchSet::control(int op, int fd, short events) {
  std::string error;
  if (op == EPOLL_CTL_DEL && !epollFd_) return;
  if (!open(error)) return FailWatching(error);
  epoll_event e{};
  e.events = static_cast<uint32_t>(static_cast<unsigned short>(events));
  e.data.fd = fd;
  // Taking a watch away (also while the program ends) has nothing to fail on
  // that matters: the fd is closed or about to be.
  if (epoll_ctl(epollFd_.get(), op, fd, &e) != 0 && op != EPOLL_CTL_DEL)
    FailWatching(std::string("cannot watch the serial lines: ") + std::strerror(errno));
}

void FdWatchSet::add(FdWatch watch) {
  auto fn = std::make_shared<const std::function<void(short)>>(std::move(watch.onReady));
  for (auto& w : watches_) {
    if (w.fd == watch.fd) {
      w.onReady = std::move(fn);
      setEvents(watch.fd, watch.events);
      return;
    }
  }
  watches_.push_back({watch.fd, watch.events, std::move(fn)});
  control(EPOLL_CTL_ADD, watch.fd, watch.events);
}

bool FdWatchSet::setEvents(int fd, short events) {
  for (auto& w : watches_) {
    if (w.fd == fd) {
      if (w.events != events) control(EPOLL_CTL_MOD, fd, events);
      w.events = events;
      return true;
    }
  }
  return false;
}

void FdWatchSet::remove(int fd) {
  for (size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i].fd == fd) {
      control(EPOLL_CTL_DEL, fd, 0);
      watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace pc
