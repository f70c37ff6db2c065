#pragma once
// The whole simulated machine: the module bus for COM1, the CD drive
// controller for COM2, and the mechanism that moves the CDs between them.
// The console's built-in machine and sonaria-sim are both this class.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/backplane.h"
#include "sim/event.h"
#include "sim/sim_config.h"

namespace sim {

class ModuleBus;
class CdDrive;
class Mechanism;

class SimMachine {
 public:
  using EventLog = sim::EventLog;
  // A field of the state object: its name and its value, already JSON.
  using JsonField = std::pair<std::string, std::string>;

  explicit SimMachine(const SimConfig& config);
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // Builds the machine on `clock` and attaches the bus and then the drive to
  // it as devices; their lines are for the caller to connect.
  void runOn(pc::Clock& clock);
  // Builds the machine on the PC's clock and wires the module bus to COM1 and
  // the drive to COM2 (either may be left out when a host line takes that port).
  void plugInto(pc::Backplane& machine, bool bus = true, bool drive = true);

  // Where the bus, the drive and the mechanism report what happens.
  void setEventLog(const EventLog& log);

  // The machine's state as one line of JSON; `extra` fields follow "time".
  std::string stateJson(const std::vector<JsonField>& extra = {}) const;

  // Valid after runOn or plugInto.
  ModuleBus& bus() { return *bus_; }
  CdDrive& drive() { return *drive_; }
  Mechanism& mechanism() { return *mechanism_; }
  const ModuleBus& bus() const { return *bus_; }
  const CdDrive& drive() const { return *drive_; }
  const Mechanism& mechanism() const { return *mechanism_; }

 private:
  void build(pc::Clock& clock);

  SimConfig config_;
  const pc::Clock* clock_ = nullptr;
  std::unique_ptr<ModuleBus> bus_;
  std::unique_ptr<CdDrive> drive_;
  std::unique_ptr<Mechanism> mechanism_;
};

}  // namespace sim
