// sonaria-sim: the simulated machine on its own, behind two kernel ptys, so
// that the program drives it over real ttys:
//   sonaria-sim --link DIR [machine options]
//   sonaria --com1 DIR/com1 --com2 DIR/com2
// DIR/com1 (module bus) and DIR/com2 (CD drive) are symbolic links to the
// slave sides; they are removed again when a signal ends the simulation.
//
// Time is the wall clock's: the loop sleeps in ppoll until the program sends
// something or the next device event falls due. The speed and format the
// program set on a pty are read back from it; a byte crossing in a format the
// machine does not use arrives damaged, either way. A pty carries no modem
// lines, so DTR never resets the bus's receivers here: the bus's own resync
// on a bad end byte and the program's drain bring the line back in step.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "platform/clock.h"
#include "platform/host_line.h"
#include "platform/line.h"
#include "sim/cd_drive.h"
#include "sim/live_view.h"
#include "sim/mechanism.h"
#include "sim/module_bus.h"

namespace {

const char* const kProgram = "sonaria-sim";

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int sig) { g_stop = sig; }

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// What a tty at a speed no divisor gives counts as: a format no device uses.
constexpr pc::LineFormat kUnknownFormat{0, 8, 1, pc::Parity::None};
constexpr pc::Time kRedrawEvery = pc::Milliseconds(100);
constexpr pc::Time kRedrawAtMost = pc::Milliseconds(40);

using EventLog = std::function<void(const std::string&)>;

// One COM line of the machine, ending in a pty whose slave side the program opens.
class PtyLine : public pc::LineEndpoint {
 public:
  PtyLine(int com, const pc::LineFormat& machineFormat) : com_(com), machine_(machineFormat) {}
  ~PtyLine() override { removeLink(); }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  bool open(std::string& error) {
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

  bool makeLink(const std::string& path, std::string& error) {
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

  void removeLink() {
    if (link_.empty()) return;
    char target[PATH_MAX];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && slavePath_ == std::string(target, static_cast<size_t>(n))) unlink(link_.c_str());
    link_.clear();
  }

  // `lineLabel` non-empty: the device answers in CR-terminated lines, each
  // logged under that label as it goes out.
  void connect(pc::LineBackend& device, EventLog log, std::string lineLabel) {
    device_ = &device;
    log_ = std::move(log);
    lineLabel_ = std::move(lineLabel);
    device.attach(this);
    device.formatChanged(programFormat());
  }

  // What the program set on its side.
  pc::LineFormat programFormat() const { return pc::ReadTtyFormat(slave_.get()).value_or(kUnknownFormat); }

  // The header of the live view: the pty and the program's format, marked
  // when the machine does not use it.
  std::string describe() const {
    const pc::LineFormat f = programFormat();
    return slavePath_ + " " + (f == kUnknownFormat ? std::string("?") : pc::FormatName(f)) +
           (f == machine_ ? "" : "!");
  }

  // A byte from the machine's device whose stop bit leaves now.
  void receive(uint8_t byte, const pc::LineFormat& format) override {
    const pc::LineFormat used = programFormat();
    if (format != used) byte = pc::DamageByte(byte, format, used);
    out_.push_back(byte);
    flush();
    if (lineLabel_.empty() || !log_) return;
    if (byte == '\r') {
      log_(lineLabel_ + "reply \"" + replyLine_ + "\"");
      replyLine_.clear();
    } else if (replyLine_.size() < 80) {
      replyLine_ += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
  }
  void setModemInputs(bool, bool, bool, bool) override {}

  // Bytes from the program, handed to the device as the program framed them.
  void readProgram() {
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
        log("program set " + (f == kUnknownFormat ? std::string("a speed no divisor gives") : pc::FormatName(f)) +
            (f == machine_ ? "" : ", the machine uses " + pc::FormatName(machine_) + ": bytes arrive damaged"));
        device_->formatChanged(f);
      }
      for (ssize_t i = 0; i < n; ++i) device_->transmit(buf[i], f);
    }
  }

  void flush() {
    while (!out_.empty()) {
      uint8_t buf[256];
      const size_t n = std::min(out_.size(), sizeof buf);
      std::copy_n(out_.begin(), n, buf);
      const ssize_t w = ::write(master_.get(), buf, n);
      if (w > 0) {
        out_.erase(out_.begin(), out_.begin() + w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // the pty is full: poll says when it takes more
      }
    }
  }

  short events() const { return static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)); }
  int masterFd() const { return master_.get(); }
  const std::string& slavePath() const { return slavePath_; }

 private:
  void log(const std::string& text) const {
    if (log_) log_("COM" + std::to_string(com_) + " " + text);
  }

  int com_;
  pc::LineFormat machine_;
  pc::UniqueFd master_, slave_;
  std::string slavePath_, link_;
  pc::LineBackend* device_ = nullptr;
  std::deque<uint8_t> out_;
  EventLog log_;
  std::string lineLabel_;
  std::string replyLine_;
  std::optional<pc::LineFormat> seen_;
};

std::string Usage() {
  return std::string("usage: ") + kProgram +
         " --link DIR [options]\n"
         "  --link DIR             make DIR/com1 (module bus) and DIR/com2 (CD drive), links\n"
         "                         to the ptys for sonaria's --com1 and --com2\n" +
         MachineUsageText() +
         "  --sim-state            at the end, the machine's state as JSON on stderr\n"
         "  --help, --version\n";
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%s", kProgram, message.c_str(), Usage().c_str());
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> dir;
  sim::SimConfig config;
  bool simState = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string error;
    if (ParseMachineOption(args, i, config, error)) {
      if (!error.empty()) return UsageError(error);
      continue;
    }
    const std::string& a = args[i];
    if (a == "--link") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return UsageError("--link needs a directory");
      dir = args[++i];
    } else if (a == "--sim-state") {
      simState = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("%s %s\n", kProgram, SONARIA_VERSION);
      return 0;
    } else {
      return UsageError("unknown option '" + a + "'");
    }
  }
  if (!dir) return UsageError("--link DIR is needed");

  // Signals only set a flag; they are let through while the loop waits.
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t block, waitMask;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &waitMask);

  if (mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST) return Fail("cannot create " + *dir + ": " + std::strerror(errno));
  PtyLine com1(1, sim::ModuleBus::kFormat), com2(2, sim::CdDrive::Format());
  std::string error;
  if (!com1.open(error) || !com2.open(error)) return Fail(error);
  if (!com1.makeLink(*dir + "/com1", error) || !com2.makeLink(*dir + "/com2", error)) return Fail(error);

  pc::Clock clock(pc::Clock::Mode::Paced);
  sim::ModuleBus bus(config, clock);
  sim::CdDrive drive(config, &clock);
  sim::Mechanism mechanism(config);
  mechanism.connect(bus, drive);
  clock.attach(&bus);
  clock.attach(&drive);

  const bool view = isatty(STDOUT_FILENO);
  sim::LiveView liveView(bus, drive, mechanism);
  sim::ViewTerminal terminal(STDOUT_FILENO);
  EventLog log;
  if (view) {
    log = [&](const std::string& line) { liveView.addEvent(clock.now(), line); };
  } else {
    log = [&](const std::string& line) {
      std::printf("%9.3f %s\n", static_cast<double>(clock.now()) * 1e-9, line.c_str());
      std::fflush(stdout);
    };
  }
  bus.setEventLog(log);
  drive.setLog(log);
  mechanism.setLog(log);
  com1.connect(bus, log, "");  // the bus logs its replies itself
  com2.connect(drive, log, "CD drive: ");

  const std::string ready = "COM1 " + *dir + "/com1 -> " + com1.slavePath() + ", COM2 " + *dir + "/com2 -> " +
                            com2.slavePath();
  if (view) {
    terminal.open();
  } else {
    std::printf("ready: %s\n", ready.c_str());
    std::fflush(stdout);
  }

  const int64_t start = MonotonicNs();
  auto wall = [&] { return static_cast<pc::Time>(MonotonicNs() - start); };
  pc::Time lastDraw = -kRedrawEvery;
  std::string failure;
  while (!g_stop && failure.empty()) {
    clock.advanceTo(wall());
    if (view && wall() - lastDraw >= kRedrawAtMost) {
      liveView.setLine(1, com1.describe());
      liveView.setLine(2, com2.describe());
      terminal.draw(liveView.render(clock.now()));
      lastDraw = wall();
    }
    const pc::Time next = clock.nextEventTime();
    pc::Time timeout = next == pc::kNever ? -1 : std::max<pc::Time>(0, next - wall());
    // Lamps dim and discs play without events: the view looks now and then.
    if (view && (timeout < 0 || timeout > kRedrawEvery)) timeout = kRedrawEvery;
    timespec ts{};
    if (timeout >= 0) {
      ts.tv_sec = static_cast<time_t>(timeout / 1000000000LL);
      ts.tv_nsec = static_cast<long>(timeout % 1000000000LL);
    }
    PtyLine* lines[2] = {&com1, &com2};
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {lines[i]->masterFd(), lines[i]->events(), 0};
    const int r = ppoll(fds, 2, timeout >= 0 ? &ts : nullptr, &waitMask);
    if (r < 0) {
      if (errno != EINTR) failure = std::string("poll failed: ") + std::strerror(errno);
      continue;
    }
    clock.advanceTo(wall());  // what arrived, arrived now
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & POLLIN) lines[i]->readProgram();
      if (fds[i].revents & POLLOUT) lines[i]->flush();
      if (fds[i].revents & (POLLERR | POLLNVAL)) failure = "lost the pty of COM" + std::to_string(i + 1);
    }
  }

  clock.advanceTo(wall());
  terminal.close();
  com1.removeLink();
  com2.removeLink();
  const int status = failure.empty() ? 0 : Fail(failure);
  if (simState) {
    std::string json = "{";
    drive.appendStateJson(json);
    json += ',';
    mechanism.appendStateJson(json);
    json += ',';
    bus.appendStateJson(json);
    char time[48];
    std::snprintf(time, sizeof time, ",\"time\":%.3f}", static_cast<double>(clock.now()) * 1e-9);
    json += time;
    std::fprintf(stderr, "%s\n", json.c_str());
  }
  return status;
}
