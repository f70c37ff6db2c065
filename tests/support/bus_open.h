#pragma once
// The module bus as start-up leaves it: COM1 on IRQ 4 installed and opened at
// 9600 8N1. Call it on a fresh program (ResetAll).
#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"

namespace testing_support {

inline void OpenBusAsStartUpDoes() {
  BusPort.BusBasePort = 0x3F8;
  BusPort.BusVector = 0x0C;
  BusInstall();
  BusOpen(9600, 8, 1, 0);
}

}  // namespace testing_support
