#pragma once
// The whole simulated machine behind the emulated PC: the module bus on COM1,
// the CD drive controller on COM2, and the mechanism that moves the CDs.
#include <memory>
#include <string>

#include "platform/pc.h"
#include "sim/sim_config.h"

namespace sim {

class ModuleBus;
class CdDrive;

class SimMachine {
 public:
  explicit SimMachine(const SimConfig& config);
  ~SimMachine();

  // Wires the module bus to COM1 and the drive to COM2 (either may be left
  // out when a host line takes that port).
  void plugInto(pc::Machine& machine, bool bus = true, bool drive = true);

  // The machine's state as one line of JSON (design.md's fields).
  std::string stateJson() const;

  ModuleBus& bus() { return *bus_; }
  CdDrive& drive() { return *drive_; }

 private:
  SimConfig config_;
  pc::Machine* machine_ = nullptr;
  std::unique_ptr<ModuleBus> bus_;
  std::unique_ptr<CdDrive> drive_;
};

}  // namespace sim
