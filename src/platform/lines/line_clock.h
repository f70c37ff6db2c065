#pragma once
// What the host-side line backends (a tty, a network connection) share: the
// machine time at which a byte from outside really arrived.
#include <cstdint>

#include "platform/time/clock.h"
#include "platform/time/time.h"

namespace pc {

class HostWaiter;

class LineClock {
 public:
  // On a PC, `waiter` is its look at the wall clock.
  void set(const Clock* clock, HostWaiter* waiter = nullptr) {
    clock_ = clock;
    waiter_ = waiter;
  }
  // Machine time matching the wall clock now (see line_clock.cpp); without
  // a clock 0. Lines call it whenever the UART or the PC calls in.
  Time now();

 private:
  const Clock* clock_ = nullptr;
  HostWaiter* waiter_ = nullptr;
  int64_t wallBase_ = INT64_MAX;
};

}  // namespace pc
