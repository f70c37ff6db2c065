#include "sim/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/lines/tty.h"

namespace sim {

namespace {

// What a tty at a speed no divisor gives counts as: a format no device uses.
constexpr pc::LineFormat kUnknownFormat{0, 8, 1, pc::Parity::None};

}  // namespace

bool PtyLine::open(std::string& error) {
  master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master_ || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) {
    error = std::string("cannot create a pty: ") + std::strerror(errno);
    return false;
  }
  const char* name = ptsname(master_.get());
  if (!name) {
    error = std::string("cannot name the pty: ") + std::strerror(errno);
    return false;
  }
  slavePath_ = name;
  // Kept open: the master then never sees a hang-up when the program
  // closes its side, and the program's settings can be read here.
  slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!slave_) {
    error = "cannot open " + slavePath_ + ": " + std::strerror(errno);
    return false;
  }
  // Raw from the start, so that what the program finds (and puts back when
  // it ends) never echoes the machine's bytes back to it.
  if (!pc::SetTtyRaw(slave_.get(), machine_)) {
    error = "cannot set up " + slavePath_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool PtyLine::makeLink(const std::string& path, std::string& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = path + " exists and is not a symbolic link";
      return false;
    }
    unlink(path.c_str());  // left behind by an earlier run
  }
  if (symlink(slavePath_.c_str(), path.c_str()) != 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  link_ = path;
  return true;
}

void PtyLine::removeLink() {
  if (link_.empty()) return;
  char target[PATH_MAX];
  const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
  if (n > 0 && slavePath_ == std::string(target, static_cast<size_t>(n))) unlink(link_.c_str());
  link_.clear();
}

namespace {

// The console holds a record lock on the line for as long as it has it
// open; the kernel drops it with the console, however that ends. One
// question, whatever the number of processes on the host: the holder's pid,
// 0 when there is none, -1 when it cannot be told (another pid namespace).
pid_t Holder(int fd) {
  struct flock who {};
  who.l_type = F_WRLCK;
  who.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &who) != 0) return -1;
  if (who.l_type == F_UNLCK) return 0;
  return who.l_pid > 0 ? who.l_pid : -1;
}

}  // namespace

bool PtyLine::clearAbandonedExclusive() {
  int marked = 0;
  if (!slave_ || ioctl(slave_.get(), TIOCGEXCL, &marked) != 0 || !marked) return false;
  if (Holder(slave_.get()) != 0) return false;
  if (ioctl(slave_.get(), TIOCNXCL) != 0) return false;
  log("the program that had the line went away; its exclusive mark is cleared");
  return true;
}

bool PtyLine::lookAfter() {
  if (holder_) return false;
  int marked = 0;
  if (!slave_ || ioctl(slave_.get(), TIOCGEXCL, &marked) != 0) return true;
  if (!marked) return true;  // nobody, or nobody who minds: look again later
  const pid_t holder = Holder(slave_.get());
  if (holder == 0) {
    clearAbandonedExclusive();
    return true;
  }
  // Watched from now on: no looking until it ends. Without a pidfd (an old
  // kernel, another namespace) the line is looked at again later.
  if (holder > 0) holder_.reset(static_cast<int>(syscall(SYS_pidfd_open, holder, 0)));
  return !holder_;
}

short PtyLine::HolderGone::pollEvents() const { return POLLIN; }

std::string PtyLine::HolderGone::serve(short) {
  line_.holder_.reset();
  line_.clearAbandonedExclusive();
  return {};
}

void PtyLine::connect(pc::LineBackend& device, EventLog log, std::string lineLabel) {
  device_ = &device;
  log_ = std::move(log);
  replies_.setLabel(std::move(lineLabel));
  device.attach(this);
  device.formatChanged(programFormat());
}

void PtyLine::setTap(pc::LineTap* tap, const pc::Clock& clock) {
  tap_.set(tap, clock);
  tap_.format(programFormat());
}

pc::LineFormat PtyLine::programFormat() const { return pc::ReadTtyFormat(slave_.get()).value_or(kUnknownFormat); }

std::string PtyLine::describe() const {
  const pc::LineFormat f = programFormat();
  return slavePath_ + " " + (f == kUnknownFormat ? std::string("?") : pc::FormatName(f)) + (f == machine_ ? "" : "!");
}

void PtyLine::receive(uint8_t byte, const pc::LineFormat& format) {
  const pc::LineFormat used = programFormat();
  if (format != used) byte = pc::DamageByte(byte, format, used);
  out_.push_back(byte);
  pc::WritePending(master_.get(), out_);
  if (format == used)
    tap_.received(byte);
  else
    tap_.misread(false, byte, "sent at " + pc::FormatName(format) + ", read at " + pc::FormatName(used));
  replies_.add(byte, log_);
}

short PtyLine::pollEvents() const { return static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)); }

std::string PtyLine::serve(short revents) {
  if (revents & POLLIN) readProgram();
  // What the pty did not take at once waits for it to take more.
  if (revents & POLLOUT) pc::WritePending(master_.get(), out_);
  if (revents & (POLLERR | POLLNVAL)) {
    std::string why = "lost the pty of COM" + std::to_string(com_);
    tap_.gone(why);
    return why;
  }
  return {};
}

void PtyLine::readProgram() {
  uint8_t buf[256];
  for (;;) {
    const ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    const pc::LineFormat f = programFormat();
    if (!seen_ || *seen_ != f) {
      seen_ = f;
      const std::string name = f == kUnknownFormat ? std::string("a speed no divisor gives") : pc::FormatName(f);
      log(f == machine_ ? "program set " + name
                        : "program at " + name + " while the machine speaks " + pc::FormatName(machine_) +
                              ": what it sends arrives damaged");
      device_->formatChanged(f);
      tap_.format(f);
    }
    const std::string why =
        f == machine_ ? std::string() : "sent at " + pc::FormatName(f) + ", read at " + pc::FormatName(machine_);
    for (ssize_t i = 0; i < n; ++i) {
      if (why.empty())
        tap_.sent(buf[i]);
      else
        tap_.misread(true, buf[i], why);
      device_->transmit(buf[i], f);
    }
  }
}

void PtyLine::log(const std::string& text) const {
  if (log_) log_(Event::LineChanged(com_, "COM" + std::to_string(com_) + " " + text));
}

}  // namespace sim
