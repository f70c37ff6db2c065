/*
 * Queues bytes and caches the front one's arrival time, worked out once, when it reaches the
 * front.
 */
#include "platform/lines/paced_tx.h"

#include <algorithm>

namespace pc {

Time PacedTx::dueOf(const Byte& b) const {
  // With charTime_ 100, lastStop_ 1000, lastTaken_ 1080 and earliest 900, this gives 1130.
  return std::max({b.earliest, lastStop_ + charTime_, lastTaken_ + charTime_ / 2});
}

void PacedTx::push(uint8_t byte, Time earliest) {
  queue_.push_back({byte, earliest});
  if (queue_.size() == 1) due_ = dueOf(queue_.front());
}

uint8_t PacedTx::pop(Time at) {
  const uint8_t byte = queue_.front().value;
  queue_.pop_front();
  lastStop_ = at;
  due_ = queue_.empty() ? kNever : dueOf(queue_.front());
  return byte;
}

uint8_t PacedTx::pop(Time at, Time taken) {
  // Set first, since pop(at) already uses it for the next byte's due time.
  lastTaken_ = taken;
  return pop(at);
}

std::vector<uint8_t> PacedTx::backToBack() const {
  std::vector<uint8_t> run;
  Time at = lastStop_;
  for (const Byte& b : queue_) {
    if (b.earliest > (at += charTime_)) break;
    run.push_back(b.value);
  }
  return run;
}

void PacedTx::clear() {
  queue_.clear();
  due_ = kNever;
  // So far back that only its own earliest holds up the next byte.
  lastStop_ = lastTaken_ = kLongAgo;
}

}  // namespace pc
