/*
 * Turns command frames into the state changes and timing of the simulated modules. For each
 * module, begin() checks the command code and data count and gives a duration without changing
 * anything, and finish() later applies the frame and returns the value to report. finish() and the
 * helpers index the frame's data without checking its size again, so they rely on begin() having
 * accepted the same frame. Most commands take no time of their own; motor moves and display output
 * do, and a lamp's dimming runs on after its command is done, worked out from the clock when asked
 * for.
 */
#include "sim/modules.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace sim {

namespace {

bool Count(const Frame& f, size_t n) { return f.data.size() == n; }

// High byte first: data 01 F4 gives 1 * 256 + 244 = 500 steps. Both bytes must be there.
uint16_t Steps(const Frame& f) { return static_cast<uint16_t>(f.data[0] << 8 | f.data[1]); }

}  // namespace

// ---- MotorAxis -------------------------------------------------------------

int32_t MotorAxis::target(const Frame& frame) const {
  // Counted in 64 bits and held at the ends of the 32-bit range, so endless
  // stepping in one direction cannot wrap the position round.
  int64_t to = position_;
  switch (frame.command) {
    case kReference: to = 0; break;
    case kForward: to += Steps(frame); break;
    case kBackward: to -= Steps(frame); break;
    // A probe lands here and yields the present position.
    default: break;
  }
  to = std::clamp<int64_t>(to, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(to);
}

std::optional<pc::Time> MotorAxis::begin(const Frame& frame, pc::Time) {
  switch (frame.command) {
    case kReference:
    case kProbe:
      if (!Count(frame, 0)) return std::nullopt;
      break;
    case kForward:
    case kBackward:
      if (!Count(frame, 2)) return std::nullopt;
      break;
    default: return std::nullopt;
  }
  // Answered before the ramp time is added, since a probe moves nothing.
  if (frame.command == kProbe) return pc::Time{0};
  // The reference run travels back to the switch at 0, a step command its count.
  const int64_t travel = std::llabs(static_cast<int64_t>(target(frame)) - position_);
  // From position 100, 500 steps forward take 10 ms + 500 * 250 us = 135 ms. A reference run
  // already at 0 still costs the 10 ms ramp. Travel is measured to the clamped target, so steps
  // cut off at the end of the range take no time.
  return kRampTime + travel * kStepTime;
}

uint8_t MotorAxis::finish(const Frame& frame, pc::Time) {
  // The target is worked out afresh from the position, which must not have changed since begin()
  // or the time charged would not match the move. Calling this twice for one step frame would move
  // the axis twice.
  position_ = target(frame);
  return 0;
}

// ---- Lamp ------------------------------------------------------------------

uint8_t Lamp::value(pc::Time now) const {
  const pc::Time length = dim_.time * kDimTimeUnit;
  const pc::Time gone = now - dim_.startedAt;
  // The test for length 0 also keeps the division below from dividing by zero.
  if (length == 0 || gone >= length) return dim_.end;
  const int64_t span = static_cast<int64_t>(dim_.end) - dim_.start;
  // Going from 100 to 200 with time 10 (1 s), 250 ms in gives 100 + 100 * 250 / 1000 = 125. The
  // span is signed because a lamp may dim downwards, and multiplying before dividing keeps the
  // fraction.
  return static_cast<uint8_t>(dim_.start + span * gone / length);
}

// Dimming commands take no time here either: the module is free for its next frame while the
// brightness is still changing.
std::optional<pc::Time> Lamp::begin(const Frame& frame, pc::Time) {
  switch (frame.command) {
    case kSet: return Count(frame, 1) ? std::optional<pc::Time>(0) : std::nullopt;
    case kDimAbsolute: return Count(frame, 3) ? std::optional<pc::Time>(0) : std::nullopt;
    case kDimRelative: return Count(frame, 2) ? std::optional<pc::Time>(0) : std::nullopt;
    case kProbe: return Count(frame, 0) ? std::optional<pc::Time>(0) : std::nullopt;
    default: return std::nullopt;
  }
}

uint8_t Lamp::finish(const Frame& frame, pc::Time now) {
  const auto& d = frame.data;
  switch (frame.command) {
    case kSet: dim_ = {d[0], d[0], 0, now}; break;
    case kDimAbsolute: dim_ = {d[0], d[1], d[2], now}; break;
    // value(now) is read from the old dimming before the new one replaces it, so a lamp caught
    // half-way at 125 carries on from 125 without a jump.
    case kDimRelative: dim_ = {value(now), d[0], d[1], now}; break;
    default: break;
  }
  return 0;
}

// ---- DisplayModule -----------------------------------------------------------

namespace {

// The characters of a text frame: after the controller byte, up to the closing 00.
std::pair<size_t, size_t> TextSpan(const Frame& f) {
  // Gives a half-open range: data 00 'H' 'i' 00 yields {1, 3}. Without a closing 00 it runs to the
  // end of the data, and a lone controller byte gives an empty range. The data must not be empty,
  // as the search starts at its second byte.
  const auto end = std::find(f.data.begin() + 1, f.data.end(), uint8_t{0});
  return {1, static_cast<size_t>(end - f.data.begin())};
}

}  // namespace

void DisplayModule::reset() {
  for (auto& c : controllers_) c.reset();
  light_ = false;
}

Hd44780* DisplayModule::target(const Frame& frame) {
  const uint8_t n = frame.data[0];
  return n < kControllers ? &controllers_[n] : nullptr;
}

std::optional<pc::Time> DisplayModule::begin(const Frame& frame, pc::Time) {
  switch (frame.command) {
    case kText: {
      if (frame.data.empty()) return std::nullopt;
      const auto [from, to] = TextSpan(frame);
      // Time is charged per character shown, so the closing 00 and anything after it are free. The
      // controller number is not looked at: text for a controller that does not exist takes just
      // as long.
      return static_cast<pc::Time>(to - from) * Hd44780::kCommandTime;
    }
    case kInstruction:
      if (!Count(frame, 2)) return std::nullopt;
      return Hd44780::executionTime(frame.data[1]);
    case kProbe: return Count(frame, 0) ? std::optional<pc::Time>(0) : std::nullopt;
    case kLight: return Count(frame, 1) ? std::optional<pc::Time>(0) : std::nullopt;
    default: return std::nullopt;
  }
}

uint8_t DisplayModule::finish(const Frame& frame, pc::Time) {
  switch (frame.command) {
    case kText:
      if (Hd44780* c = target(frame)) {
        const auto [from, to] = TextSpan(frame);
        // The whole text is written in one go when its time is over; until then the controller
        // holds its old contents.
        for (size_t i = from; i < to; ++i) c->writeData(frame.data[i]);
      }
      break;
    case kInstruction:
      if (Hd44780* c = target(frame)) c->instruction(frame.data[1]);
      break;
    case kLight: light_ = frame.data[0] != 0; break;
    default: break;
  }
  return 0;
}

// ---- KeyboardModule -----------------------------------------------------------

void KeyboardModule::reset() {
  keys_.clear();
  light_ = 0;
  lock_ = 0;
}

bool KeyboardModule::press(uint8_t key) {
  if (lock_ != 0 || keys_.size() >= kBufferSize) return false;
  // Only the low four bits are kept, so that the key fits the reported value's range of 0-15: 0x1F
  // is stored as 15.
  keys_.push_back(key & 0x0F);
  return true;
}

std::optional<pc::Time> KeyboardModule::begin(const Frame& frame, pc::Time) {
  switch (frame.command) {
    case kRead:
    case kProbe:
    case kFlush: return Count(frame, 0) ? std::optional<pc::Time>(0) : std::nullopt;
    case kLight:
    case kLock: return Count(frame, 1) ? std::optional<pc::Time>(0) : std::nullopt;
    default: return std::nullopt;
  }
}

uint8_t KeyboardModule::finish(const Frame& frame, pc::Time) {
  switch (frame.command) {
    case kRead: {
      // An empty buffer reads as 0, like key 0: the reply has no room to tell them apart.
      if (keys_.empty()) return 0;
      // Keys come out oldest first, one for each read command. The lock is not consulted, here or
      // in a flush.
      const uint8_t key = keys_.front();
      keys_.pop_front();
      return key;
    }
    case kLight: light_ = frame.data[0]; break;
    case kFlush: keys_.clear(); break;
    case kLock: lock_ = frame.data[0]; break;
    default: break;
  }
  return 0;
}

// ---- IoModule -------------------------------------------------------------------

std::optional<pc::Time> IoModule::begin(const Frame& frame, pc::Time) {
  switch (frame.command) {
    case kWrite: return Count(frame, 1) ? std::optional<pc::Time>(0) : std::nullopt;
    case kRead:
    case kProbe: return Count(frame, 0) ? std::optional<pc::Time>(0) : std::nullopt;
    default: return std::nullopt;
  }
}

uint8_t IoModule::finish(const Frame& frame, pc::Time) {
  switch (frame.command) {
    case kWrite: light_ = frame.data[0]; break;
    // The input is sampled when the command finishes, not when the frame is accepted.
    case kRead: return motion_ ? 1 : 0;
    default: break;
  }
  return 0;
}

}  // namespace sim
