#include "sim/sim_machine.h"

#include <cstdio>

#include "sim/cd_drive.h"
#include "sim/mechanism.h"
#include "sim/module_bus.h"

namespace sim {

SimMachine::SimMachine(const SimConfig& config) : config_(config) {}

SimMachine::~SimMachine() = default;

void SimMachine::plugInto(pc::Backplane& machine, bool bus, bool drive) {
  machine_ = &machine;
  bus_ = std::make_unique<ModuleBus>(config_, machine.clock());
  drive_ = std::make_unique<CdDrive>(config_, &machine.clock());
  mechanism_ = std::make_unique<Mechanism>(config_);
  mechanism_->connect(*bus_, *drive_);
  if (bus) {
    machine.attachLine(1, bus_.get());
    machine.attachDevice(bus_.get());
  }
  if (drive) drive_->plugInto(machine, 2);
}

std::string SimMachine::stateJson() const {
  std::string out = "{";
  if (drive_) {
    drive_->appendStateJson(out);
    out += ',';
  }
  if (mechanism_) {
    mechanism_->appendStateJson(out);
    out += ',';
  }
  if (bus_) {
    bus_->appendStateJson(out);
    out += ',';
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", machine_ ? static_cast<double>(machine_->clock().now()) * 1e-9 : 0.0);
  out += "\"time\":";
  out += time;
  out += '}';
  return out;
}

}  // namespace sim
