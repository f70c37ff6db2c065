#include "platform/lines/outside_line.h"

#include <algorithm>
#include <cstdio>

#include "platform/console/console.h"
#include "platform/lines/line.h"

namespace pc {

OutsideLine::OutsideLine(int com) : com_(com) {
  notes_ = [](const std::string& line) { ConNote("sonaria: " + line); };
}

void OutsideLine::plugInto(LineHost& machine) {
  machine_ = &machine;
  clock_.set(&machine.clock(), &machine.waiter());
  clock_.now();
  machine.attachLine(com_, this);
  machine.attachDevice(this);
  if (!onGone_) {
    onGone_ = [this](const std::string& message) {
      // Whether this line's going ends the program is the host's call:
      // when it does, lineLost does not return.
      halted_ = true;
      if (machine_) machine_->lineLost(com_, message);
      halted_ = false;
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
  // The message is stored before the handler runs, because the default handler reads it from here.
  goneMessage_ = name() + " has gone away: " + why;
  if (uart) uart->lineGone(goneMessage_);
  if (onGone_) onGone_(goneMessage_);
}

namespace {
// Tries again after a quarter of a second, then twice as long each time, at
// most every two seconds.
constexpr Time kFirstTry = Milliseconds(250);
constexpr Time kLongestWait = Seconds(2);
// A line reached again that goes within this time was not back: its outage
// goes on, with the deadline of its first loss, so a server that takes every
// connection and closes it at once cannot keep the program trying for ever.
constexpr Time kStayUp = Seconds(2);

std::string SecondsText(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(t) / 1e9);
  return text;
}
}  // namespace

bool OutsideLine::lost(const std::string& why, LineEndpoint* uart) {
  if (reconnectFor_ <= 0) {
    reportGone(why, uart);
    return false;
  }
  if (reconnecting_) return true;
  const Time now = clock_.now();
  reconnecting_ = true;
  trying_ = false;
  if (upSince_ != kNever && now - upSince_ < kStayUp) {
    // Not back after all: the same outage, its deadline and growing waits.
    ++flaps_;
    retryAt_ = now + backoff_;
    if (uart) uart->lineGone(name() + " has gone away again: " + why);
    if (flaps_ == 1)
      note("COM" + std::to_string(com_) + " does not stay up (lost again " + SecondsText(now - upSince_) +
           " s after it was back); trying until " + std::to_string(reconnectFor_ / Seconds(1)) +
           " s after it was lost");
    upSince_ = kNever;
    return true;
  }
  upSince_ = kNever;
  flaps_ = 0;
  lostWhy_ = why;
  lostAt_ = clock_.now();
  deadline_ = lostAt_ + reconnectFor_;
  backoff_ = kFirstTry;
  retryAt_ = lostAt_ + backoff_;
  notSent_ = 0;
  if (uart) uart->lineGone(name() + " has gone away: " + why);
  note("COM" + std::to_string(com_) + " lost, trying again for " + std::to_string(reconnectFor_ / Seconds(1)) + " s");
  return true;
}

Time OutsideLine::reconnectEventTime() const {
  if (!reconnecting_) return flaps_ > 0 && upSince_ != kNever ? upSince_ + kStayUp : kNever;
  return std::min(deadline_, trying_ ? kNever : retryAt_);
}

bool OutsideLine::tryDue(Time now, LineEndpoint* uart) {
  if (!reconnecting_) {
    if (flaps_ > 0 && upSince_ != kNever && now >= upSince_ + kStayUp) {
      note("COM" + std::to_string(com_) + " back after " + SecondsText(upSince_ - lostAt_) + " s, up for " +
           SecondsText(now - upSince_) + " s now");
      flaps_ = 0;
    }
    return false;
  }
  if (now >= deadline_) {
    reconnecting_ = false;
    reportGone(flaps_ == 0 ? lostWhy_
                           : lostWhy_ + ", and did not stay up when reached again (" + std::to_string(flaps_) +
                                 (flaps_ == 1 ? " time" : " times") + " in " +
                                 std::to_string(reconnectFor_ / Seconds(1)) + " s)",
               uart);
    return false;
  }
  if (trying_ || now < retryAt_) return false;
  trying_ = true;
  return true;
}

void OutsideLine::tryFailed(Time now) {
  if (!reconnecting_) return;
  trying_ = false;
  // The wait counts from the failure. If tries fail at once, they come 0.25, 0.75, 1.75, 3.75 and
  // 5.75 seconds after the loss.
  backoff_ = std::min(backoff_ * 2, kLongestWait);
  retryAt_ = now + backoff_;
}

void OutsideLine::reached(LineEndpoint* uart) {
  if (!reconnecting_) return;
  reconnecting_ = trying_ = false;
  upSince_ = clock_.now();
  const std::string text = "COM" + std::to_string(com_) + " back after " + SecondsText(clock_.now() - lostAt_) +
                           " s, " + std::to_string(notSent_) + (notSent_ == 1 ? " byte" : " bytes") + " not sent";
  if (uart) uart->lineBack(text);
  // Once a line has not stayed up, only its staying up, or its end, is news.
  if (flaps_ == 0) note(text);
}

}  // namespace pc
