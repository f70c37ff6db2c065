#include "sim/sim_view.h"

#include <unistd.h>

#include <cstdio>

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

void SimView::write(const std::string& line) const { pc::WriteAll(fd_, line + "\n"); }

void SimView::start(const std::string& ready) {
  if (live_)
    terminal_.open();
  else
    write("ready: " + ready);
}

void SimView::draw(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) view_.setLine(static_cast<int>(i + 1), lines[i]);
  terminal_.draw(view_.render(clock_.now()));
}

}  // namespace sim
