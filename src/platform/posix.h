#pragma once
// Small POSIX helpers shared by the platform, the simulator and the command
// line: an owned descriptor, the monotonic clock, writes that survive EINTR.
#include <signal.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace pc {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no device opened later becomes standard input, output or error. Call it
// first thing. `closed` says which of them were closed; false when /dev/null
// cannot be opened.
bool EnsureStandardFds(bool (&closed)[3]);

// What a program's main calls first: the standard descriptors made to exist,
// and standard output required, as what the program shows goes there (a
// closed standard input is only the end of input). False with a line
// "PROGRAM: ..." on standard error, where there is one; the program then
// ends with exit code 2.
bool StandardFdsReady(std::string_view program);

// The signals whose default action ends the process and that come from
// outside (a key, kill, a timer, a lost terminal): SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGUSR1/2, the alarms, the resource limits, SIGIO, SIGPWR and the
// real-time ones. Not the faults (SIGSEGV, SIGABRT, ...) nor SIGPIPE.
sigset_t EndingSignals();

// A part of the program built as a module of its own, so that the libraries
// it needs load only when it is used: found next to the program (the build
// tree) or in `installDir` relative to it, never where the environment or the
// working directory points. `needs` and `library` make the messages ("the
// web view needs", "the HTTP library, Debian's libmicrohttpd12"). The table its
// `entry` gives, once `fromThisBuild` accepts it; else nullptr and `error`.
struct ProgramModule {
  const char* file;
  const char* installDir;
  const char* entry;
  const char* needs;
  const char* library;
  bool (*fromThisBuild)(const void* table);
};
const void* LoadProgramModule(const ProgramModule& module, std::string& error);

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

// A non-negative span of nanoseconds as a timespec for ppoll and friends.
timespec ToTimespec(int64_t ns);

// Writes all of `bytes`, going on after EINTR. False when the fd refused the
// rest (an error, or a non-blocking fd that is full).
bool WriteAll(int fd, std::string_view bytes);

// Writes from the front of `pending` what a non-blocking fd takes now and
// removes it; whatever stays waits for POLLOUT (a full fd, or a broken one
// that poll reports).
void WritePending(int fd, std::deque<uint8_t>& pending);

}  // namespace pc
