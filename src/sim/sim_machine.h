#pragma once
// The whole simulated machine behind the emulated PC: the module bus on COM1,
// the CD drive controller on COM2, and the mechanism that moves the CDs.
#include <memory>
#include <string>

#include "platform/backplane.h"
#include "sim/sim_config.h"

namespace sim {

class ModuleBus;
class CdDrive;
class Mechanism;

class SimMachine {
 public:
  explicit SimMachine(const SimConfig& config);
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // Builds the machine on the PC's clock and wires the module bus to COM1 and
  // the drive to COM2 (either may be left out when a host line takes that port).
  void plugInto(pc::Backplane& machine, bool bus = true, bool drive = true);

  // The machine's state as one line of JSON.
  std::string stateJson() const;

  // Valid after plugInto.
  ModuleBus& bus() { return *bus_; }
  CdDrive& drive() { return *drive_; }
  Mechanism& mechanism() { return *mechanism_; }

 private:
  SimConfig config_;
  pc::Backplane* machine_ = nullptr;
  std::unique_ptr<ModuleBus> bus_;
  std::unique_ptr<CdDrive> drive_;
  std::unique_ptr<Mechanism> mechanism_;
};

}  // namespace sim
