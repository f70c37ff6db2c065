#pragma once
// A fresh program on a fresh PC: every global of the system code as it was
// initialised, a new machine (Boot also clears what an earlier Halt left), and
// Halt throwing HaltException instead of ending the test process.
#include "platform/pc/pc.h"
#include "system/startup/startup.h"

namespace testing_support {

inline pc::Machine& ResetAll(const pc::BootConfig& config = {}) {
  ResetSystemState();
  pc::SetFinalAction(pc::ThrowOnHalt);
  return pc::Boot(config);
}

}  // namespace testing_support
