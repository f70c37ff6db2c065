#include "platform/lines/outside_line.h"

#include "platform/console/console.h"
#include "platform/pc/exit_chain.h"
#include "platform/lines/line.h"
#include "platform/pc/pc.h"

namespace pc {

OutsideLine::OutsideLine(int com) : com_(com) {
  notes_ = [](const std::string& line) { ConNote("sonaria: " + line); };
}

void OutsideLine::plugInto(Machine& machine) {
  machine_ = &machine;
  clock_.set(&machine.clock(), &machine.waiter());
  clock_.now();
  machine.attachLine(com_, this);
  machine.attachDevice(this);
  if (!onGone_) {
    onGone_ = [this](const std::string&) {
      if (HaltingFor(StopCause::Line)) return;
      halted_ = true;
      SetStopReason(StopCause::Line, goneMessage_);
      Halt(255);
    };
  }
  watch();
}

void OutsideLine::unplug(int fd) {
  if (!machine_) return;
  machine_->clock().detach(this);
  if (fd >= 0) machine_->removeFdWatch(fd);
  machine_->attachLine(com_, nullptr);
  machine_ = nullptr;
}

void OutsideLine::end() {
  if (halted_) note(goneMessage_);
  halted_ = false;
  release();
  unplug(-1);
}

void OutsideLine::note(const std::string& text) {
  if (notes_) notes_(text);
}

void OutsideLine::noteOnce(uint32_t kind, const std::string& text) {
  if (noted_ & kind) return;
  noted_ |= kind;
  note(text);
}

void OutsideLine::reportGone(const std::string& why, LineEndpoint* uart) {
  gone_ = true;
  goneMessage_ = name() + " has gone away: " + why;
  if (uart) uart->lineGone(goneMessage_);
  if (onGone_) onGone_(goneMessage_);
}

}  // namespace pc
