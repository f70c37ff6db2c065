#pragma once
// A fresh program on a fresh PC: every global of the system code as it was
// initialised and a new machine (Boot also clears what an earlier Halt left).
// Halt throws HaltException, which a test catches where a program's main would.
#include "platform/pc/pc.h"
#include "system/startup/startup.h"

namespace testing_support {

inline pc::Computer& ResetAll(const pc::BootConfig& config = {}) {
  ResetSystemState();
  return pc::Boot(config);
}

}  // namespace testing_support
