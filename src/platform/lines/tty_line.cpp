#include "platform/lines/tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/console/console.h"

namespace pc {

namespace {

// The speeds a tty offers, by the PC divisor that gives them (110 and 134.5
// baud are not exact on the PC either; these are the divisors a BIOS uses).
struct Speed {
  uint16_t divisor;
  uint32_t baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {
    {2304, 50, B50},    {1536, 75, B75},      {1047, 110, B110}, {857, 134, B134},   {768, 150, B150},
    {576, 200, B200},   {384, 300, B300},     {192, 600, B600},  {96, 1200, B1200},  {64, 1800, B1800},
    {48, 2400, B2400},  {24, 4800, B4800},    {12, 9600, B9600}, {6, 19200, B19200}, {3, 38400, B38400},
    {2, 57600, B57600}, {1, 115200, B115200},
};

// Remarks made once per line, one bit each.
enum NoteKind : uint32_t {
  kNoteSpeed = 1u << 0,
  kNoteSetFailed = 1u << 1,
  kNoteReadBack = 1u << 2,
  kNoteNoModemLines = 1u << 3,
  kNoteModemFailed = 1u << 4,
  kNoteOutputDropped = 1u << 5,
};

const Speed* SpeedByDivisor(uint16_t divisor) {
  for (const Speed& s : kSpeeds)
    if (s.divisor == divisor) return &s;
  return nullptr;
}

const Speed* SpeedByCode(speed_t code) {
  for (const Speed& s : kSpeeds)
    if (s.code == code) return &s;
  return nullptr;
}

// The tty speed nearest to what the divisor gives, by ratio.
const Speed& NearestSpeed(uint16_t divisor) {
  if (const Speed* exact = SpeedByDivisor(divisor)) return *exact;
  const double want = 115200.0 / (divisor == 0 ? 65536.0 : divisor);
  const Speed* best = &kSpeeds[0];
  for (const Speed& s : kSpeeds)
    if (std::fabs(std::log(s.baud / want)) < std::fabs(std::log(best->baud / want))) best = &s;
  return *best;
}

tcflag_t SizeFlag(uint8_t dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

uint8_t DataBits(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

Parity ParityOf(tcflag_t cflag) {
  if (!(cflag & PARENB)) return Parity::None;
  if (cflag & CMSPAR) return (cflag & PARODD) ? Parity::Mark : Parity::Space;
  return (cflag & PARODD) ? Parity::Odd : Parity::Even;
}

char ParityLetter(Parity p) {
  switch (p) {
    case Parity::Odd: return 'O';
    case Parity::Even: return 'E';
    case Parity::Mark: return 'M';
    case Parity::Space: return 'S';
    default: return 'N';
  }
}

std::string FrameName(uint8_t dataBits, Parity parity, uint8_t stopBits) {
  return std::string{static_cast<char>('0' + dataBits), ParityLetter(parity), static_cast<char>('0' + stopBits)};
}

std::string TermiosName(const termios& t) {
  const Speed* s = SpeedByCode(cfgetospeed(&t));
  const std::string speed = s ? std::to_string(s->baud) : "an unknown speed";
  return speed + " " + FrameName(DataBits(t.c_cflag), ParityOf(t.c_cflag), (t.c_cflag & CSTOPB) ? 2 : 1);
}

// Raw mode at `format`: the tty passes every byte through untouched.
void MakeRaw(termios& t, const LineFormat& format, speed_t speed) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | TOSTOP);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL | SizeFlag(format.dataBits);
  if (format.stopBits == 2) t.c_cflag |= CSTOPB;
  switch (format.parity) {
    case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: t.c_cflag |= PARENB; break;
    case Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    case Parity::None: break;
  }
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
}

constexpr tcflag_t kFormatFlags = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

bool SameSetting(const termios& a, const termios& b) {
  return cfgetospeed(&a) == cfgetospeed(&b) && cfgetispeed(&a) == cfgetispeed(&b) &&
         (a.c_cflag & (kFormatFlags | CLOCAL | CREAD)) == (b.c_cflag & (kFormatFlags | CLOCAL | CREAD)) &&
         (a.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == (b.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) &&
         (a.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP)) ==
             (b.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP)) &&
         (a.c_oflag & OPOST) == (b.c_oflag & OPOST);
}

}  // namespace

// ---- Helpers ------------------------------------------------------------------

std::string FormatName(const LineFormat& format) {
  return std::to_string(format.baud()) + " " + FrameName(format.dataBits, format.parity, format.stopBits);
}

termios RawTermios(const termios& base, const LineFormat& format) {
  termios t = base;
  MakeRaw(t, format, NearestSpeed(format.divisor).code);
  return t;
}

bool SetTtyRaw(int fd, const LineFormat& format) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  t = RawTermios(t, format);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::optional<LineFormat> ReadTtyFormat(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return std::nullopt;
  const Speed* s = SpeedByCode(cfgetospeed(&t));
  if (!s) return std::nullopt;
  return LineFormat{s->divisor, DataBits(t.c_cflag), static_cast<uint8_t>((t.c_cflag & CSTOPB) ? 2 : 1),
                    ParityOf(t.c_cflag)};
}

// ---- Opening and closing ------------------------------------------------------------

namespace {

// The tty at `path` opened for the line: exclusively, locked, its settings
// saved in `saved`, what waited in it dropped. On failure sets `error`.
UniqueFd OpenTty(const std::string& what, const std::string& path, termios& saved, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    error = "cannot open " + what + ": " + std::strerror(err);
    if (err == EACCES) error += " (is the user in the dialout group?)";
    // All the kernel tells is that the tty is marked for exclusive use; a
    // program killed before it could clear the mark leaves it so.
    if (err == EBUSY)
      error += " (it is marked for exclusive use: another program has it open, or one that ended without "
               "releasing it left the mark)";
    return {};
  }
  if (!isatty(fd.get())) {
    error = what + " is not a tty";
    return {};
  }
  // The exclusive mark does not keep root out; the lock does, for every
  // program that asks for it.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK)
      error = "cannot open " + what + ": another program holds a lock on it (is another console using it?)";
    else
      error = "cannot lock " + what + ": " + std::strerror(err);
    return {};
  }
  // A record lock as well, which anyone can ask about without taking it:
  // the far end of a pty learns from it whether the console that marked the
  // line is still there. Not every tty takes one; the mark works without.
  struct flock owner {};
  owner.l_type = F_WRLCK;
  owner.l_whence = SEEK_SET;
  fcntl(fd.get(), F_SETLK, &owner);
  if (ioctl(fd.get(), TIOCEXCL) != 0) {
    error = "cannot open " + what + " exclusively: " + std::strerror(errno);
    return {};
  }
  if (tcgetattr(fd.get(), &saved) != 0) {
    error = "cannot read the settings of " + what + ": " + std::strerror(errno);
    return {};
  }
  // Whatever waited in the tty before we came belongs to nobody.
  tcflush(fd.get(), TCIOFLUSH);
  return fd;
}

}  // namespace

std::unique_ptr<TtyLine> TtyLine::Open(int com, const std::string& path, std::string& error) {
  const std::string what = "COM" + std::to_string(com) + " device " + path;
  termios saved{};
  UniqueFd fd = OpenTty(what, path, saved, error);
  if (!fd) return nullptr;
  std::unique_ptr<TtyLine> line(new TtyLine(com, path, std::move(fd), saved));
  const termios t = RawTermios(saved, line->format_);
  if (tcsetattr(line->fd(), TCSANOW, &t) != 0 || tcgetattr(line->fd(), &line->settings_) != 0) {
    error = "cannot set up " + what + ": " + std::strerror(errno);
    line->release();
    return nullptr;
  }
  return line;
}

void TtyLine::reopen(Time now) {
  std::string error;
  termios saved{};
  UniqueFd fd = OpenTty(name(), path_, saved, error);
  if (!fd) return tryFailed(now);  // not there (yet), or not ours
  fd_ = std::move(fd);
  saved_ = saved;
  settings_ = saved;
  watched_ = -1;
  reached(uart_);
  apply(format_);
  if (dtr_ >= 0) setModemLines(dtr_ == 1, rts_ == 1);
  updateWatch();
}

TtyLine::TtyLine(int com, std::string path, UniqueFd fd, const termios& saved)
    : OutsideLine(com), path_(std::move(path)), fd_(std::move(fd)), saved_(saved), settings_(saved) {}

TtyLine::~TtyLine() {
  unplug(fd_ ? fd_.get() : -1);
  release();
}

void TtyLine::release() {
  if (released_) return;
  released_ = true;
  if (machine_ && fd_) machine_->removeFdWatch(fd_.get());
  watched_ = 0;
  if (fd_) {
    if (!gone_) {
      tcsetattr(fd_.get(), TCSANOW, &saved_);
      ioctl(fd_.get(), TIOCNXCL);
    }
    fd_.reset();
  }
  in_.clear();
  out_.clear();
}

// ---- Remarks ------------------------------------------------------------------

std::string TtyLine::name() const { return "COM" + std::to_string(com_) + " (" + path_ + ")"; }

// ---- Line settings -------------------------------------------------------------

void TtyLine::formatChanged(const LineFormat& format) {
  lineTime();
  format_ = format;
  in_.setCharTime(format.charTime());
  if (!released_ && !gone_ && !reconnecting()) apply(format);
}

void TtyLine::apply(const LineFormat& format) {
  const Speed& speed = NearestSpeed(format.divisor);
  if (!SpeedByDivisor(format.divisor)) {
    char text[160];
    std::snprintf(text, sizeof text, "%s cannot run at %.0f baud; it runs at %u baud", name().c_str(),
                  115200.0 / (format.divisor == 0 ? 65536.0 : format.divisor), speed.baud);
    noteOnce(kNoteSpeed, text);
  }
  const termios want = RawTermios(settings_, format);
  if (tcsetattr(fd_.get(), TCSANOW, &want) != 0) {
    noteOnce(kNoteSetFailed, name() + " cannot be set to " + FormatName(format) + ": " + std::strerror(errno));
  }
  // tcsetattr succeeds when any part of the change was taken: only the tty's
  // own report tells what it does now.
  if (tcgetattr(fd_.get(), &settings_) != 0) return;
  if (!SameSetting(settings_, want))
    noteOnce(kNoteReadBack, name() + " did not take " + TermiosName(want) + "; it reports " + TermiosName(settings_));
}

bool TtyLine::setModemLines(bool dtr, bool rts) {
  lineTime();
  dtr_ = dtr ? 1 : 0;
  rts_ = rts ? 1 : 0;
  if (reconnecting()) return true;  // set when the device is back
  if (released_ || gone_ || noModemLines_ || noted(kNoteNoModemLines)) return false;
  int dtrBit = TIOCM_DTR;
  int rtsBit = TIOCM_RTS;
  if (ioctl(fd_.get(), dtr ? TIOCMBIS : TIOCMBIC, &dtrBit) == 0 &&
      ioctl(fd_.get(), rts ? TIOCMBIS : TIOCMBIC, &rtsBit) == 0)
    return true;
  const int err = errno;
  if (err == ENOTTY || err == EINVAL) {
    // A pty has no modem lines; the drivers cope without them.
    noteOnce(kNoteNoModemLines,
             name() + " has no modem control lines (" + std::strerror(err) + "); DTR and RTS are not passed on");
  } else {
    noteOnce(kNoteModemFailed, name() + " cannot set DTR/RTS: " + std::strerror(err));
  }
  return false;
}

// ---- Receiving ------------------------------------------------------------------

void TtyLine::service(short revents) {
  if (released_ || gone_ || reconnecting()) return;
  if (revents & POLLIN) readTty();
  if (gone_ || reconnecting()) return;
  if (revents & POLLNVAL) return lose("not open any more");
  if (revents & POLLERR) return lose("device error");
  if (revents & POLLHUP) return lose("hung up");
  if (revents & POLLOUT) flushOut();
  updateWatch();
}

void TtyLine::readTty() {
  const Time at = lineTime();
  uint8_t buf[512];
  while (in_.size() < kInLimit) {
    const size_t asked = std::min(sizeof buf, kInLimit - in_.size());
    const ssize_t n = ::read(fd_.get(), buf, asked);
    if (n > 0) {
      // The first byte enters at once, unless the last one did so less than
      // a character time ago; the rest follow at the line's pace.
      for (ssize_t i = 0; i < n; ++i) in_.push(buf[i], at);
      if (static_cast<size_t>(n) < asked) break;  // all there was: no read just to hear EAGAIN
      continue;
    }
    if (n == 0) return lose("hung up");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return lose(std::strerror(errno));
  }
}

Time TtyLine::nextEventTime() const { return std::min(in_.due(), reconnectEventTime()); }

void TtyLine::runEvent(Time now) {
  lineTime();
  if (tryDue(now, uart_)) reopen(now);
  if (gone_ || now < in_.due()) return;
  // When the PC has fallen behind the wall clock (a late wake-up, a busy
  // host) the bytes due meanwhile would all enter in one go and overrun a
  // receiver without FIFO before its handler could run: the line catches up
  // at twice its pace instead, by the time each byte really entered.
  const uint8_t byte = in_.pop(in_.due(), lineTime());
  // The tty framed the byte in the UART's own format.
  if (uart_) uart_->receive(byte, format_);
  updateWatch();
}

// ---- Sending ----------------------------------------------------------------------

void TtyLine::transmit(uint8_t byte, const LineFormat& format) {
  (void)format;  // the tty runs in the format the UART last reported
  lineTime();
  if (released_ || gone_) return;
  if (reconnecting()) return notSent();
  if (out_.empty()) {
    for (;;) {
      const ssize_t n = ::write(fd_.get(), &byte, 1);
      if (n == 1) return;
      if (n < 0 && errno == EINTR) continue;
      // A broken device is reported by poll; the byte is lost with it.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      break;
    }
  }
  if (out_.size() >= kOutLimit) {
    noteOnce(kNoteOutputDropped, name() + " is not taking output; bytes are dropped");
    return;
  }
  out_.push_back(byte);
  updateWatch();
}

void TtyLine::flushOut() { WritePending(fd_.get(), out_); }

// ---- Watching the fd ---------------------------------------------------------------

short TtyLine::wantedEvents() const {
  if (released_ || gone_ || reconnecting()) return 0;
  return static_cast<short>((in_.size() < kInLimit ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT));
}

void TtyLine::updateWatch() {
  if (!machine_ || released_ || gone_ || reconnecting()) return;
  const short want = wantedEvents();
  if (want == watched_) return;
  watched_ = want;
  // With no events asked, poll still reports a hang-up.
  if (machine_->setFdEvents(fd_.get(), want)) return;
  // The line takes its watch away before it goes.
  machine_->addFdWatch({fd_.get(), want, [this](short revents) { service(revents); }});
}

void TtyLine::lose(const std::string& why) {
  if (gone_ || reconnecting()) return;
  in_.clear();
  out_.clear();
  if (machine_) machine_->removeFdWatch(fd_.get());
  watched_ = 0;
  // Tried again by its path: the device that comes back is a new one.
  if (lost(why, uart_)) fd_.reset();
}

}  // namespace pc
