/*
 * Turns machine events into a redrawn picture on a terminal or a timed log elsewhere, chosen once
 * at construction. Live, events wait in view_ for the next draw; otherwise each is written at
 * once, until the first failed write. The log callbacks hold `this`, so the object must stay put.
 */
#include "sim/sim_view.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

#include "platform/posix.h"
#include "sim/cd_drive.h"

namespace sim {

SimView::SimView(int fd, const SimMachine& machine, const pc::Clock& clock)
    : fd_(fd),
      clock_(clock),
      live_(isatty(fd) != 0),
      view_(machine.bus(), machine.drive().state(), machine.mechanism()),
      terminal_(fd) {
  if (live_) {
    log_ = [this](const std::string& line) { view_.addEvent(clock_.now(), line); };
  } else {
    log_ = [this](const std::string& line) {
      char time[32];
      std::snprintf(time, sizeof time, "%9.3f ", static_cast<double>(clock_.now()) * 1e-9);
      write(time + line);
    };
  }
}

void SimView::write(const std::string& line) {
  if (logFailed_) return;
  // Cleared so that no stale error is named; a failure that sets none counts as EIO.
  errno = 0;
  if (pc::WriteAll(fd_, line + "\n")) return;
  // Set before the note runs, so a note that logs again returns at once.
  logFailed_ = true;
  const int error = errno ? errno : EIO;
  if (failureNote_)
    failureNote_("cannot write standard output: " + std::string(std::strerror(error)) +
                 "; the machine goes on without its log");
}

void SimView::start(const std::string& ready) {
  if (live_) {
    terminal_.open();
    if (isatty(0) == 1) keys_ = std::make_unique<Keys>(terminal_);
  } else {
    write("ready: " + ready);
  }
}

short SimView::Keys::pollEvents() const { return POLLIN; }

std::string SimView::Keys::serve(short revents) {
  constexpr char kCtrlL = 0x0C;
  char buf[64];
  const ssize_t n = (revents & POLLIN) ? ::read(0, buf, sizeof buf) : 0;
  // Without POLLIN n stays 0, so a hang-up alone ends here like end of file; after EINTR or EAGAIN
  // n is -1 and the loop runs zero times.
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return "the terminal has gone";
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] == kCtrlL) terminal_.redrawAll();
  return {};
}

void SimView::draw(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) view_.setLine(static_cast<int>(i + 1), lines[i]);
  terminal_.draw(view_.render(clock_.now(), terminal_.rows(), terminal_.cols()));
}

}  // namespace sim
