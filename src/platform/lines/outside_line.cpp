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
  joinEnd(machine);
  watch();
}

void OutsideLine::unplug(int fd) {
  if (!machine_) return;
  machine_->clock().detach(this);
  if (fd >= 0) machine_->removeFdWatch(fd);
  machine_->attachLine(com_, nullptr);
}

void OutsideLine::note(const std::string& text) {
  if (notes_) notes_(text);
}

void OutsideLine::noteOnce(uint32_t kind, const std::string& text) {
  if (noted_ & kind) return;
  noted_ |= kind;
  note(text);
}

void OutsideLine::joinEnd(Machine& machine) {
  if (!onGone_) {
    onGone_ = [this](const std::string&) {
      if (!ClaimLineLoss()) return;
      halted_ = true;
      SetStopReason(StopCause::Line, goneMessage_);
      Halt(255);
    };
  }
  // Runs after the terminal is back in cooked mode, so the line lands cleanly.
  machine.addEndHandler([this, alive = alive_](int) {
    if (!*alive) return;
    if (halted_) note(goneMessage_);
    ResetLineLoss();
    release();
  });
}

void OutsideLine::reportGone(const std::string& why, LineEndpoint* uart) {
  gone_ = true;
  goneMessage_ = name() + " has gone away: " + why;
  if (uart) uart->lineGone(goneMessage_);
  if (onGone_) onGone_(goneMessage_);
}

}  // namespace pc
