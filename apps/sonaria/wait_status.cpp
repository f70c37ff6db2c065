/*
 * Shows what the program is waiting for and for how long. Tap::sent turns sent bytes into a
 * request for waitFor, which sets the first event kAfter later, so a quick answer shows nothing.
 * runEvent shows the title and sets its next update; answered ends the wait and clears a title
 * that was shown.
 */
#include "sonaria/wait_status.h"

#include <cstdio>

#include "system/bus/bus_protocol.h"
#include "trace/protocol.h"

WaitStatus::WaitStatus(Show show, Progress progress) : show_(std::move(show)), progress_(std::move(progress)) {
  reportsNextEventMoves();
}

void WaitStatus::Tap::sent(uint8_t byte, pc::Time at) {
  if (!bus_) {
    const char* name = trace::CdLetterName(byte);
    status_.waitFor(name ? name : "CD drive " + trace::Hex2(byte), at);
    return;
  }
  // A frame: address, command, count, the count's data bytes, end byte.
  frame_.push_back(byte);
  // The size test comes first because the count is the third byte. A count of 2 makes a frame of 6
  // bytes.
  if (frame_.size() < 3 || frame_.size() < 4u + frame_[2]) return;
  std::string what = WaitingFor(frame_);
  // The text is made first, since the frame is moved away here.
  status_.waitFor(std::move(what), at, std::move(frame_));
  frame_.clear();
}

void WaitStatus::waitFor(std::string what, pc::Time since, std::vector<uint8_t> frame) {
  answered();
  what_ = std::move(what);
  frame_ = std::move(frame);
  since_ = since;
  next_ = since + kAfter;
  nextEventMoved();
}

void WaitStatus::answered() {
  if (next_ == pc::kNever && !shown_) return;
  next_ = pc::kNever;
  nextEventMoved();
  if (shown_) show_("");
  shown_ = false;
}

void WaitStatus::runEvent(pc::Time now) {
  show_(WaitTitle(what_, now - since_, progress_ && !frame_.empty() ? progress_(frame_) : ""));
  // Always later than `now`: with tenths, 1.23 s waited gives 1.3 s.
  shown_ = true;
  // On the next tenth of a second of the wait, as the title counts.
  next_ = since_ + ((now - since_) / kEvery + 1) * kEvery;
}

std::string WaitingFor(const std::vector<uint8_t>& f) {
  const trace::NamedModule* m = trace::ModuleAt(f[0]);
  const char* name = trace::CommandName(f[0], f[1]);
  std::string s = m ? std::string(m->name) : "module " + trace::Hex2(f[0]);
  s += name ? std::string(" ") + name : " command " + trace::Hex2(f[1]);
  const BusCommand* command = CommandFor(f[0], f[1]);
  const bool move = command && command->Data == FrameData::Steps;
  // High byte first: data bytes 1 and 44 read as 300.
  if (move && f[2] == 2) s += " " + std::to_string(f[3] * 256u + f[4]);
  return s;
}

std::string WaitTitle(const std::string& what, pc::Time waited, const std::string& more) {
  // In whole tenths, cut rather than rounded: 0.95 s is 0.9 s, as a clock shows it.
  const long long tenths = waited / pc::Milliseconds(100);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%lld.%lld", tenths / 10, tenths % 10);
  return "Sonaria: " + what + " - " + seconds + " s" + (more.empty() ? "" : ", " + more);
}
