#include "platform/posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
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

namespace {

// The folder of the running program, with its slash; empty when it cannot
// be told.
std::string ProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1);
}

}  // namespace

const void* LoadProgramModule(const ProgramModule& m, std::string& error) {
  const std::string needs = std::string(m.needs) + " ";
  const std::string dir = ProgramDir();
  if (dir.empty()) {
    error = needs + m.file + ", and where this program is cannot be told: " + std::strerror(errno);
    return nullptr;
  }
  const std::string places[2] = {dir + m.file, dir + m.installDir + "/" + m.file};
  for (const std::string& path : places) {
    if (access(path.c_str(), F_OK) != 0) continue;
    // Kept loaded to the end: its threads and callbacks may run until then.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      error = needs + path + ", which cannot be loaded: " + (why ? why : "unknown error") + " (is " + m.library +
              ", installed?)";
      return nullptr;
    }
    using Entry = const void* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, m.entry));
    const void* table = entry ? entry() : nullptr;
    if (!table || !m.fromThisBuild(table)) {
      error = needs + path + " from this build of the program; the one there is another";
      return nullptr;
    }
    return table;
  }
  error = needs + m.file + ", which is not installed (looked for " + places[0] + " and " + places[1] + ")";
  return nullptr;
}

}  // namespace pc
