#include "platform/posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace pc {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool EnsureStandardFds(bool (&closed)[3]) {
  for (int fd = 0; fd <= 2; ++fd) {
    closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
    if (!closed[fd]) continue;
    // The lowest free descriptor is this one, as those below it are open.
    if (::open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

bool StandardFdsReady(std::string_view program) {
  bool closed[3] = {false, false, false};
  const bool opened = EnsureStandardFds(closed);
  const int err = errno;
  std::string why;
  if (!opened)
    why = std::string("cannot open /dev/null for a closed standard descriptor: ") + std::strerror(err);
  else if (closed[1])
    why = "standard output is closed";
  else
    return true;
  // A closed standard error is /dev/null by now, or still closed: either way nobody reads it.
  WriteAll(2, std::string(program) + ": " + why + "\n");
  return false;
}

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  // Not SIGXFSZ: a file past its size limit is a failed write, which the
  // writer reports, and the programs ignore the signal.
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM,
                        SIGPROF, SIGIO, SIGPWR})
    sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

timespec ToTimespec(int64_t ns) {
  timespec ts{};
  if (ns <= 0) return ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return ts;
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void WritePending(int fd, std::deque<uint8_t>& pending) {
  while (!pending.empty()) {
    uint8_t buf[512];
    const size_t n = std::min(pending.size(), sizeof buf);
    std::copy_n(pending.begin(), n, buf);
    const ssize_t w = ::write(fd, buf, n);
    if (w > 0) {
      pending.erase(pending.begin(), pending.begin() + w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace pc
