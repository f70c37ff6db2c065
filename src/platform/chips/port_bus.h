#pragma once
// The PC's I/O port bus: which chip answers which port, and the port-access
// trace that tests switch on to check a driver's exact register accesses.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/time/time.h"

namespace pc {

class PicPair;
class Uart16550;

// One port access as the trace records it.
struct PortAccess {
  uint16_t port;
  uint8_t value;
  bool write;
  Time time;
  bool operator==(const PortAccess& o) const { return port == o.port && value == o.value && write == o.write; }
};

class PortBus {
 public:
  PortBus(PicPair& pic, const std::array<Uart16550*, 4>& uarts);
  PortBus(const PortBus&) = delete;
  PortBus& operator=(const PortBus&) = delete;

  // Ports without a chip read 0xFF and ignore writes, as on an ISA bus.
  // `at` is the machine time the trace records.
  uint8_t in(uint16_t port, Time at);
  void out(uint16_t port, uint8_t value, Time at);

  void setTrace(bool on) { traceOn_ = on; }
  std::vector<PortAccess>& trace() { return trace_; }

 private:
  Uart16550* uartAt(uint16_t port, uint8_t& offset) const;
  static bool IsPicPort(uint16_t port);

  PicPair& pic_;
  std::array<Uart16550*, 4> uarts_;
  bool traceOn_ = false;
  std::vector<PortAccess> trace_;
};

}  // namespace pc
