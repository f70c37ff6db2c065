#include "sim/sim_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix.h"

namespace sim {

void SimLoop::setRedraw(std::function<void()> draw, pc::Time atMost, pc::Time every) {
  draw_ = std::move(draw);
  drawAtMost_ = atMost;
  drawEvery_ = every;
}

pc::Time SimLoop::wall() const { return static_cast<pc::Time>(pc::MonotonicNs() - start_); }

pc::Time SimLoop::timeout() const {
  const pc::Time next = clock_.nextEventTime();
  pc::Time t = next == pc::kNever ? -1 : std::max<pc::Time>(0, next - wall());
  if (draw_ && (t < 0 || t > drawEvery_)) t = drawEvery_;
  return t;
}

std::string SimLoop::run(const volatile std::sig_atomic_t& stop, const sigset_t& waitMask) {
  start_ = pc::MonotonicNs();
  pc::Time lastDraw = -drawEvery_;
  std::string failure;
  std::vector<pollfd> fds(sources_.size());
  while (!stop && failure.empty()) {
    clock_.advanceTo(wall());
    if (draw_ && wall() - lastDraw >= drawAtMost_) {
      draw_();
      lastDraw = wall();
    }
    const pc::Time wait = timeout();
    const timespec ts = pc::ToTimespec(wait);
    for (size_t i = 0; i < sources_.size(); ++i) fds[i] = {sources_[i]->pollFd(), sources_[i]->pollEvents(), 0};
    if (ppoll(fds.data(), fds.size(), wait >= 0 ? &ts : nullptr, &waitMask) < 0) {
      if (errno != EINTR) failure = std::string("poll failed: ") + std::strerror(errno);
      continue;
    }
    clock_.advanceTo(wall());  // what arrived, arrived now
    for (size_t i = 0; i < sources_.size(); ++i) {
      if (!fds[i].revents) continue;
      std::string lost = sources_[i]->serve(fds[i].revents);
      if (!lost.empty()) failure = std::move(lost);
    }
  }
  clock_.advanceTo(wall());
  return failure;
}

}  // namespace sim
