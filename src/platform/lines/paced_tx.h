#pragma once
// Bytes that go out one character time apart, in order, as from a UART's
// shift register: each byte's stop bit arrives a character time after the
// last one's at the earliest. Whoever sends (a simulated device, the host
// line feeding a tty's bytes to its UART) asks due() when the front byte has
// arrived and takes it with pop().
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/time/time.h"

namespace pc {

class PacedTx {
 public:
  explicit PacedTx(Time charTime) : charTime_(charTime) {}

  // From now on; a byte already due keeps its time.
  void setCharTime(Time charTime) { charTime_ = charTime; }

  // Queues a byte whose stop bit arrives no earlier than `earliest`.
  void push(uint8_t byte, Time earliest);
  // When the front byte's stop bit arrives; kNever when none waits.
  Time due() const { return queue_.empty() ? kNever : due_; }
  // Takes the front byte, counting its stop bit as arrived at `at`.
  uint8_t pop(Time at);
  // The same, for a receiver that can fall behind the line (a busy host):
  // `taken` is when the byte really reached it. Bytes due meanwhile then
  // follow at twice the line's pace, not all at once.
  uint8_t pop(Time at, Time taken);

  bool empty() const { return queue_.empty(); }
  // The bytes from the front that go out back to back after the one last
  // taken, each a character time after the one before (up to one that
  // must wait longer).
  std::vector<uint8_t> backToBack() const;
  size_t size() const { return queue_.size(); }
  // Nothing waits and nothing went out before.
  void clear();

 private:
  struct Byte {
    uint8_t value;
    Time earliest;
  };
  static constexpr Time kLongAgo = -(kNever / 2);

  Time dueOf(const Byte& b) const;

  Time charTime_;
  std::deque<Byte> queue_;
  Time due_ = kNever;
  Time lastStop_ = kLongAgo;
  Time lastTaken_ = kLongAgo;
};

}  // namespace pc
