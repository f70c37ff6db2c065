/*
 * Routes each port access to the interrupt controllers or to the UART whose register range covers
 * it, and records it when tracing is on. The time passed in goes only to the trace, not to the
 * chips.
 */
#include "platform/chips/port_bus.h"

#include "platform/chips/pic8259.h"
#include "platform/chips/uart16550.h"
#include "platform/pic_regs.h"
#include "platform/uart_regs.h"

namespace pc {

PortBus::PortBus(PicPair& pic, const std::array<Uart16550*, 4>& uarts) : pic_(pic), uarts_(uarts) {}

bool PortBus::IsPicPort(uint16_t port) {
  return port == pic::kMasterCommand || port == pic::kMasterData || port == pic::kSlaveCommand ||
         port == pic::kSlaveData;
}

// The first match wins, and `offset` is written only then. The pointers are not tested, so all
// four entries must be real UARTs.
Uart16550* PortBus::uartAt(uint16_t port, uint8_t& offset) const {
  for (Uart16550* u : uarts_) {
    if (port >= u->basePort() && port < u->basePort() + uart::kRegisterCount) {
      offset = static_cast<uint8_t>(port - u->basePort());
      return u;
    }
  }
  return nullptr;
}

uint8_t PortBus::in(uint16_t port, Time at) {
  uint8_t value = 0xFF;  // nothing on the bus answers
  uint8_t offset = 0;
  if (IsPicPort(port))
    value = pic_.read(port);
  else if (Uart16550* u = uartAt(port, offset))
    value = u->read(offset);
  // Recorded after the chip has answered, so the entry holds the value read, or 0xFF for an
  // unclaimed port.
  if (traceOn_) trace_.push_back({port, value, false, at});
  return value;
}

void PortBus::out(uint16_t port, uint8_t value, Time at) {
  uint8_t offset = 0;
  if (IsPicPort(port))
    pic_.write(port, value);
  else if (Uart16550* u = uartAt(port, offset))
    u->write(offset, value);
  if (traceOn_) trace_.push_back({port, value, true, at});
}

}  // namespace pc
